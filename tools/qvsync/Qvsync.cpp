// qvsync, the host's tool: what the manifest lists, how the local copies stand, their
// signatures, and bringing them up to date. It uses the library's public API only.
#include "qvsync/Cli.h"
#include "qvsync/Download.h"

#include <qvmanifestsync/CoreFileDesc.h>
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/ManifestSynchronizer.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/PatchDeltaModel.h>
#include <qvmanifestsync/core/Exception.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace qvsync {
namespace {

using manifestSynchronization::CQVManifestSynchronizer;
using qvtool::Args;
using qvtool::HumanSize;
using qvtool::Json;
using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::UsageError;
using qvtool::Widen;

constexpr const char* kVersion = "qvsync 1.0.0";

constexpr const char* kUsage = R"(Usage: qvsync --manifest MANIFEST (--dir DIR | --config FILE) [OPTIONS] COMMAND [KEY...]

Keeps the local copies of a download manifest's core files current.

Commands:
  list                 the manifest's components (key and file name)
  status [KEY...]      how each local copy stands: current, or what to download and its size
  verify [KEY...]      checks the signature of each local copy
  apply KEY            applies delta files already downloaded beside the local copy
  update [KEY...]      downloads and applies what each stale copy needs: its delta chain, or the
                       whole file when there is no chain or a delta fails; nothing downloaded is
                       used before it is verified
Without KEY, a command works on every component.

Options:
  --manifest PATH|URI  the download manifest (a file, or a file://, http:// or https:// address)
  --dir DIR            the folder of the local copies
  --config FILE        a synchronizer configuration file (instead of --dir; it names the folder
                       and the trace log)
  --file PATH          the local copy of the one KEY given, instead of DIR/<name>
  --log FILE           the trace log (default $XDG_STATE_HOME/qvsync/qvsync.log)
  --verbosity LEVEL    Off, Critical, Error, Warning, Information (default), Verbose, All
  --trust ROOTS        trust anchors of container signers (sets QV_TRUSTED_ROOTS)
  --json               list, status and verify print one JSON object
  --progress, --no-progress   draw progress bars even when standard error is no terminal, or never
  --help, --version
Exit status: 0 on success, 1 when something fails, 2 for a usage error.
)";

std::string Message(const QVCore::CException& e)
{
    std::string text = Narrow(e.GetErrorMessage());
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

bool IsRemote(const std::string& s)
{
    return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0 || s.rfind("file://", 0) == 0;
}

std::string DefaultLogPath()
{
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        base = state;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "state";
    else
        base = std::filesystem::temp_directory_path();
    base /= "qvsync";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    return (base / "qvsync.log").string();
}

QVCore::Diagnostics::SourceLevels ParseLevel(const std::string& text)
{
    using L = QVCore::Diagnostics::SourceLevels;
    static const std::pair<const char*, L> levels[] = {
        {"Off", L::Off},       {"Critical", L::Critical}, {"Error", L::Error}, {"Warning", L::Warning},
        {"Information", L::Information}, {"Verbose", L::Verbose}, {"ActivityTracing", L::ActivityTracing}, {"All", L::All}};
    for (const auto& [name, level] : levels)
        if (text == name)
            return level;
    throw UsageError("'" + text + "' is not a trace level (Off, Critical, Error, Warning, Information, Verbose, All)");
}

// How one component's local copy stands.
struct FileStatus {
    std::string key;
    std::string name;
    std::string path;
    std::string type;
    std::string manifestVersion;
    std::optional<std::string> localVersion;
    // Why the local copy's version cannot be read (a damaged container, say): it is then
    // replaced by the whole file.
    std::optional<std::string> localError;
    bool exists = false;
    bool current = false;
    std::string downloadUri;
    uint64_t wholeFileSize = 0;
    uint64_t deltaSize = 0;
    std::vector<manifestSynchronization::DiffFileDesc> deltas;
    // Left behind by an update whose last step failed; it blocks every delta update.
    std::optional<std::string> leftOverWorkingFile;
    std::optional<std::string> error;

    const char* Action() const
    {
        if (error)
            return "error";
        if (current)
            return "none";
        return deltas.empty() ? "whole-file" : "deltas";
    }
};

class Session {
public:
    explicit Session(const Args& args) : m_args(args)
    {
        if (auto trust = args.Option("trust")) {
            std::error_code ec;
            if (*trust != "system" && !std::filesystem::exists(*trust, ec))
                throw UsageError("--trust names '" + *trust + "', which does not exist");
            ::setenv("QV_TRUSTED_ROOTS", trust->c_str(), 1);
        }
        m_progress = args.Flag("progress") || (!args.Flag("no-progress") && qvtool::Progress::StderrIsTerminal());
        const std::string manifest = args.Required("manifest");
        manifestSynchronization::QVManifestSynchronizerConfig config;
        if (auto file = args.Option("config")) {
            if (args.Option("dir"))
                throw UsageError("give --dir or --config, not both");
            config = CQVManifestSynchronizer::ParseSynchronizerConfig(Widen(*file));
        } else {
            config.LocalFilesPath = Widen(args.Required("dir"));
            config.TraceLogFilePath = Widen(args.Option("log").value_or(DefaultLogPath()));
            config.TraceVerbosity = ParseLevel(args.Option("verbosity").value_or("Information"));
        }
        m_dir = Narrow(config.LocalFilesPath);
        m_manifestPath = manifest;
        if (IsRemote(manifest))
            m_manifestPath = FetchManifest(manifest);
        m_manifest = std::make_unique<fileSynchronization::CDownloadManifest>(Widen(m_manifestPath));
        m_files = std::make_unique<fileSynchronization::CFileSynchronizer>(*m_manifest);
        m_sync = std::make_unique<CQVManifestSynchronizer>(config, Widen(m_manifestPath));
    }

    ~Session()
    {
        if (!m_fetchedManifest.empty())
            ::unlink(m_fetchedManifest.c_str());
    }

    const Args& GetArgs() const { return m_args; }
    const std::string& Dir() const { return m_dir; }
    bool ShowProgress() const { return m_progress; }
    CQVManifestSynchronizer& Sync() { return *m_sync; }
    const fileSynchronization::CDownloadManifest& Manifest() const { return *m_manifest; }
    const fileSynchronization::CFileSynchronizer& Files() const { return *m_files; }

    // The keys named on the command line, or every component's, sorted.
    std::vector<std::string> Keys(size_t firstOperand) const
    {
        std::vector<std::string> keys;
        const auto& ops = m_args.Operands();
        for (size_t i = firstOperand; i < ops.size(); ++i)
            keys.push_back(ops[i]);
        if (keys.empty()) {
            for (const auto& c : m_sync->GetManifestComponentDescriptors())
                keys.push_back(Narrow(c.Identifier));
            std::sort(keys.begin(), keys.end());
        } else {
            const auto known = m_manifest->GetCoreFileLookupKeys();
            for (const auto& key : keys)
                if (std::find(known.begin(), known.end(), Widen(key)) == known.end())
                    throw ToolError("the manifest has no component '" + key + "'");
        }
        if (m_args.Option("file") && keys.size() != 1)
            throw UsageError("--file goes with exactly one KEY");
        return keys;
    }

    // The local copy of a component: --file, or the folder joined with its name.
    std::string LocalPath(const std::string& key) const
    {
        if (auto file = m_args.Option("file"))
            return *file;
        const auto& desc = m_manifest->GetCoreFileDescriptor(Widen(key));
        return (std::filesystem::path(m_dir) / Narrow(desc.GetName())).string();
    }

    // Where a synchronization by patching works: the path up to its last '.', "_", the
    // manifest's version, ".zip".
    std::string WorkingFilePath(const std::string& key, const std::string& path) const
    {
        const auto& desc = m_manifest->GetCoreFileDescriptor(Widen(key));
        const auto dot = path.rfind('.');
        const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
        return stem + "_" + Narrow(desc.GetVersion().ToString()) + ".zip";
    }

    FileStatus Status(const std::string& key)
    {
        FileStatus s;
        s.key = key;
        const auto& desc = m_manifest->GetCoreFileDescriptor(Widen(key));
        s.name = Narrow(desc.GetName());
        s.path = LocalPath(key);
        s.type = Narrow(fileSynchronization::FileTypeExt::ToString(desc.GetType()));
        s.manifestVersion = Narrow(desc.GetVersion().ToString());
        s.downloadUri = Narrow(desc.GetDownloadUri().ToString());
        s.wholeFileSize = desc.GetSize() > 0 ? static_cast<uint64_t>(desc.GetSize()) : 0;
        std::error_code ec;
        s.exists = std::filesystem::is_regular_file(s.path, ec);
        if (desc.GetType() == fileSynchronization::FileType::VersionedContainer) {
            const auto working = WorkingFilePath(key, s.path);
            if (std::filesystem::exists(working, ec))
                s.leftOverWorkingFile = working;
        }
        if (s.exists) {
            try {
                const auto version = fileSynchronization::CFileSynchronizer::GetLocalFileVersion(Widen(s.path), desc.GetType());
                if (version)
                    s.localVersion = Narrow(version->ToString());
            } catch (const QVCore::CException& e) {
                s.localError = Message(e);
            }
        }
        try {
            const auto info = m_sync->GetLocalFileSyncInfo(Widen(key), m_args.Option("file") ? Widen(s.path) : u"");
            s.current = info.IsCurrent;
            s.deltaSize = info.DiffFileDownloadsSize;
            s.deltas = info.DiffFiles;
        } catch (const QVCore::CException& e) {
            s.error = Message(e);
        }
        return s;
    }

private:
    std::string FetchManifest(const std::string& uri)
    {
        const std::string dir = std::filesystem::temp_directory_path().string();
        TempFile file(dir, "qvsync-manifest");
        Downloader downloader(false);
        // A manifest is text of modest size; a server that sends more is not followed.
        downloader.Fetch(uri, file, 64ull << 20, "manifest");
        file.Close();
        // The session removes it; the TempFile would remove it at once.
        const std::string kept = file.Path() + ".xml";
        if (::rename(file.Path().c_str(), kept.c_str()) != 0)
            throw ToolError("cannot keep the downloaded manifest");
        m_fetchedManifest = kept;
        return kept;
    }

    const Args& m_args;
    bool m_progress = false;
    std::string m_dir;
    std::string m_manifestPath;
    std::string m_fetchedManifest;
    std::unique_ptr<fileSynchronization::CDownloadManifest> m_manifest;
    std::unique_ptr<fileSynchronization::CFileSynchronizer> m_files;
    std::unique_ptr<CQVManifestSynchronizer> m_sync;
};

std::string LeftOverFix(const std::string& key, const std::string& working)
{
    return "a left-over working file '" + working + "' from an earlier update blocks updating '" + key +
           "' from deltas; remove it (rm -- '" + working + "') and run again";
}

void CommandList(Session& session, std::string& out)
{
    auto components = session.Sync().GetManifestComponentDescriptors();
    std::sort(components.begin(), components.end(),
              [](const auto& a, const auto& b) { return a.Identifier < b.Identifier; });
    if (session.GetArgs().Flag("json")) {
        Json j;
        j.BeginObject().Key("components").BeginArray();
        for (const auto& c : components)
            j.BeginObject().Field("key", Narrow(c.Identifier)).Field("name", Narrow(c.Name)).EndObject();
        j.EndArray().EndObject();
        out += j.Text() + "\n";
        return;
    }
    for (const auto& c : components)
        out += Narrow(c.Identifier) + "\t" + Narrow(c.Name) + "\n";
}

void StatusJson(Json& j, const FileStatus& s)
{
    j.BeginObject().Field("key", s.key).Field("name", s.name).Field("path", s.path).Field("type", s.type);
    j.Field("exists", s.exists).Key("localVersion");
    if (s.localVersion)
        j.String(*s.localVersion);
    else
        j.Null();
    j.Key("localError");
    if (s.localError)
        j.String(*s.localError);
    else
        j.Null();
    j.Field("manifestVersion", s.manifestVersion).Field("current", s.current).Field("action", s.Action());
    j.Field("downloadUri", s.downloadUri).Field("wholeFileSize", s.wholeFileSize).Field("deltaDownloadSize", s.deltaSize);
    j.Key("deltas").BeginArray();
    for (const auto& d : s.deltas)
        j.BeginObject().Field("uri", Narrow(d.Uri)).Field("size", d.Size).EndObject();
    j.EndArray().Key("leftOverWorkingFile");
    if (s.leftOverWorkingFile)
        j.String(*s.leftOverWorkingFile);
    else
        j.Null();
    j.Key("error");
    if (s.error)
        j.String(*s.error);
    else
        j.Null();
    j.EndObject();
}

std::string StatusLine(const FileStatus& s)
{
    std::string line = s.key + " (" + s.path + "): ";
    if (s.error)
        return line + "cannot tell: " + *s.error + "\n";
    line += !s.exists ? std::string("missing") : s.localError ? "local copy damaged (" + *s.localError + ")"
                                                             : "local " + s.localVersion.value_or("?");
    line += ", manifest " + s.manifestVersion + ": ";
    if (s.current)
        line += "current";
    else if (!s.deltas.empty())
        line += "NOT current; " + std::to_string(s.deltas.size()) + " delta file(s), " + HumanSize(s.deltaSize) +
                " (whole file " + HumanSize(s.wholeFileSize) + ")";
    else
        line += "NOT current; whole file, " + HumanSize(s.wholeFileSize);
    line += "\n";
    if (!s.current)
        for (const auto& d : s.deltas)
            line += "    " + Narrow(d.Uri) + "  " + HumanSize(d.Size) + "\n";
    if (s.leftOverWorkingFile)
        line += "    warning: " + LeftOverFix(s.key, *s.leftOverWorkingFile) + "\n";
    return line;
}

int CommandStatus(Session& session, std::string& out)
{
    const auto keys = session.Keys(1);
    std::vector<FileStatus> all;
    for (const auto& key : keys)
        all.push_back(session.Status(key));
    if (session.GetArgs().Flag("json")) {
        Json j;
        j.BeginObject().Field("manifest", session.GetArgs().Required("manifest")).Field("localFilesPath", session.Dir());
        j.Key("files").BeginArray();
        for (const auto& s : all)
            StatusJson(j, s);
        j.EndArray().EndObject();
        out += j.Text() + "\n";
    } else {
        for (const auto& s : all)
            out += StatusLine(s);
    }
    const bool failed = std::any_of(all.begin(), all.end(), [](const FileStatus& s) { return s.error.has_value(); });
    return failed ? 1 : 0;
}

// Why no signer can be trusted, when the trust anchors are the reason; nothing otherwise.
std::optional<std::string> TrustAnchorsProblem()
{
    const char* roots = std::getenv("QV_TRUSTED_ROOTS");
    if (!roots || !*roots)
        return "QV_TRUSTED_ROOTS is not set: there are no trust anchors";
    const std::string where = roots;
    if (where == "system")
        return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(where, ec))
        return "QV_TRUSTED_ROOTS names '" + where + "', which does not exist: there are no trust anchors";
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(where, ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(where, ec))
            if (entry.is_regular_file(ec))
                files.push_back(entry.path());
    } else {
        files.push_back(where);
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
            return std::nullopt;
    }
    return "QV_TRUSTED_ROOTS names '" + where + "', which holds no certificate: there are no trust anchors";
}

int CommandVerify(Session& session, std::string& out)
{
    const auto keys = session.Keys(1);
    Json j;
    j.BeginObject().Key("files").BeginArray();
    size_t bad = 0;
    for (const auto& key : keys) {
        const std::string path = session.LocalPath(key);
        std::string verdict;
        std::optional<std::string> error;
        bool valid = false;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            verdict = "missing";
        } else {
            try {
                valid = session.Sync().IsLocalFileSignatureValid(Widen(key), Widen(path));
                verdict = valid ? "valid" : "INVALID";
                if (!valid)
                    error = TrustAnchorsProblem();
            } catch (const QVCore::CException& e) {
                verdict = "cannot check";
                error = Message(e);
            }
        }
        bad += valid ? 0 : 1;
        j.BeginObject().Field("key", key).Field("path", path).Field("valid", valid).Field("result", verdict).Key("error");
        if (error)
            j.String(*error);
        else
            j.Null();
        j.EndObject();
        out += session.GetArgs().Flag("json") ? "" : key + " (" + path + "): signature " + verdict + (error ? ": " + *error : "") + "\n";
    }
    j.EndArray().EndObject();
    if (session.GetArgs().Flag("json"))
        out += j.Text() + "\n";
    return bad ? 1 : 0;
}

int CommandApply(Session& session, std::string& out)
{
    session.GetArgs().ExpectOperands(2, "'apply KEY'");
    const std::string key = session.GetArgs().Operands()[1];
    session.Keys(1);
    const auto before = session.Status(key);
    if (before.leftOverWorkingFile)
        throw ToolError(LeftOverFix(key, *before.leftOverWorkingFile));
    if (before.current) {
        out += key + ": already current (" + before.localVersion.value_or("?") + ")\n";
        return 0;
    }
    session.Sync().SyncLocalFileFromVersionDiffFiles(Widen(key), session.GetArgs().Option("file") ? Widen(before.path) : u"");
    const auto after = session.Status(key);
    out += key + ": " + before.localVersion.value_or("?") + " -> " + after.localVersion.value_or("?") + "\n";
    return 0;
}

// The name under which the library looks for a downloaded delta: the last segment of the path
// of its address, as written.
std::string DeltaFileName(const std::u16string& uri)
{
    const QVCore::CUri parsed(uri);
    const std::string path = Narrow(parsed.GetPath());
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..")
        throw ToolError("the delta address '" + Narrow(uri) + "' names no file");
    return name;
}

class Updater {
public:
    Updater(Session& session, std::string& out) : m_session(session), m_out(out), m_downloader(session.ShowProgress()) {}

    // True when the file is current afterwards.
    bool Update(const std::string& key)
    {
        const auto s = m_session.Status(key);
        if (s.error)
            throw ToolError(key + ": " + *s.error);
        if (s.current) {
            m_out += key + ": current (" + s.localVersion.value_or("?") + ")\n";
            return true;
        }
        std::filesystem::create_directories(std::filesystem::path(s.path).parent_path().empty()
                                                ? std::filesystem::path(".")
                                                : std::filesystem::path(s.path).parent_path());
        if (!s.deltas.empty()) {
            if (s.leftOverWorkingFile)
                throw ToolError(LeftOverFix(key, *s.leftOverWorkingFile));
            m_out += key + ": " + s.localVersion.value_or("?") + " -> " + s.manifestVersion + " by " +
                     std::to_string(s.deltas.size()) + " delta file(s), " + HumanSize(s.deltaSize) + "\n";
            Flush();
            try {
                ApplyDeltas(s);
                m_out += key + ": now at " + Narrow(CurrentVersion(key, s.path)) + " (deltas applied)\n";
                return true;
            } catch (const ToolError& e) {
                Warn(key + ": " + e.what() + "; falling back to the whole file");
            } catch (const QVCore::CException& e) {
                Warn(key + ": the delta chain failed: " + Message(e) + "; falling back to the whole file");
            }
        } else {
            m_out += key + ": " + (s.exists ? s.localVersion.value_or("?") : std::string("missing")) + " -> " +
                     s.manifestVersion + " by the whole file, " + HumanSize(s.wholeFileSize) + "\n";
            Flush();
        }
        FetchWholeFile(s);
        m_out += key + ": now at " + Narrow(CurrentVersion(key, s.path)) + " (whole file)\n";
        return true;
    }

    void Flush()
    {
        std::fwrite(m_out.data(), 1, m_out.size(), stdout);
        std::fflush(stdout);
        m_out.clear();
    }

private:
    void Warn(const std::string& text)
    {
        Flush();
        std::fprintf(stderr, "qvsync: warning: %s\n", text.c_str());
    }

    std::u16string CurrentVersion(const std::string& key, const std::string& path)
    {
        const auto& desc = m_session.Manifest().GetCoreFileDescriptor(Widen(key));
        const auto version = fileSynchronization::CFileSynchronizer::GetLocalFileVersion(Widen(path), desc.GetType());
        return version ? version->ToString() : u"?";
    }

    void ApplyDeltas(const FileStatus& s)
    {
        const std::string dir = std::filesystem::path(s.path).parent_path().string();
        const auto models = m_session.Files().GetPatchDeltaModels(Widen(s.key), Widen(s.path));
        if (models.size() != s.deltas.size())
            throw ToolError("the delta chain changed while it was read");
        std::vector<std::string> placed;
        struct Cleanup {
            std::vector<std::string>& files;
            ~Cleanup()
            {
                for (const auto& f : files)
                    ::unlink(f.c_str());
            }
        } cleanup{placed};
        const std::string localName = std::filesystem::path(s.path).filename().string();
        const std::string workingName = std::filesystem::path(m_session.WorkingFilePath(s.key, s.path)).filename().string();
        for (size_t i = 0; i < s.deltas.size(); ++i) {
            const auto& d = s.deltas[i];
            const std::string uri = Narrow(d.Uri);
            const std::string name = DeltaFileName(d.Uri);
            if (name == localName || name == workingName || IsComponentName(name))
                throw ToolError("the delta address '" + uri + "' would overwrite a local copy");
            TempFile file(dir.empty() ? "." : dir, name);
            const uint64_t got = m_downloader.Fetch(uri, file, d.Size, name);
            if (got != d.Size)
                throw ToolError("delta " + uri + " has " + std::to_string(got) + " bytes, the manifest says " +
                                std::to_string(d.Size));
            // Verified under its temporary name: signature, signer, part digests, change set and
            // the versions it leads between.
            fileSynchronization::CPatchDeltaModel check = models[i];
            try {
                check.FinalizePatchDataDownload(Widen(file.Path()));
            } catch (const QVCore::CException& e) {
                throw ToolError("delta " + uri + " is refused: " + Message(e));
            }
            const auto& set = *check.PatchDeltaManifest;
            if (!(set.GetFromVersion() == models[i].FromVersion) || !(set.GetToVersion() == models[i].ToVersion))
                throw ToolError("delta " + uri + " leads from " + Narrow(set.GetFromVersion().ToString()) + " to " +
                                Narrow(set.GetToVersion().ToString()) + ", not from " +
                                Narrow(models[i].FromVersion.ToString()) + " to " + Narrow(models[i].ToVersion.ToString()));
            const std::string target = (std::filesystem::path(dir) / name).string();
            file.MoveTo(target);
            placed.push_back(target);
        }
        m_session.Sync().SyncLocalFileFromVersionDiffFiles(Widen(s.key), m_session.GetArgs().Option("file") ? Widen(s.path) : u"");
    }

    // A delta lands beside the local copies under a name the manifest chooses; it must not be one
    // of theirs.
    bool IsComponentName(const std::string& name) const
    {
        for (const auto& key : m_session.Manifest().GetCoreFileLookupKeys())
            if (Narrow(m_session.Manifest().GetCoreFileDescriptor(key).GetName()) == name)
                return true;
        return false;
    }

    void FetchWholeFile(const FileStatus& s)
    {
        const std::string dir = std::filesystem::path(s.path).parent_path().string();
        TempFile file(dir.empty() ? "." : dir, s.name);
        const uint64_t got = m_downloader.Fetch(s.downloadUri, file, s.wholeFileSize, s.name);
        if (got != s.wholeFileSize)
            throw ToolError(s.downloadUri + " has " + std::to_string(got) + " bytes, the manifest says " +
                            std::to_string(s.wholeFileSize));
        file.Close();
        const auto tmp = Widen(file.Path());
        bool valid = false;
        try {
            valid = m_session.Sync().IsLocalFileSignatureValid(Widen(s.key), tmp);
        } catch (const QVCore::CException& e) {
            throw ToolError(s.downloadUri + " is refused: " + Message(e));
        }
        if (!valid) {
            const auto problem = TrustAnchorsProblem();
            throw ToolError(s.downloadUri + " is refused: its signature is not valid" + (problem ? " (" + *problem + ")" : ""));
        }
        if (!m_session.Files().IsLocalFileCurrent(tmp, Widen(s.key)))
            throw ToolError(s.downloadUri + " is refused: it is older than the manifest's version " + s.manifestVersion);
        file.MoveTo(s.path);
    }

    Session& m_session;
    std::string& m_out;
    Downloader m_downloader;
};

int CommandUpdate(Session& session, std::string& out)
{
    const auto keys = session.Keys(1);
    Updater updater(session, out);
    size_t failed = 0;
    std::string lastError;
    for (const auto& key : keys) {
        try {
            updater.Update(key);
        } catch (const ToolError& e) {
            lastError = e.what();
            ++failed;
        } catch (const QVCore::CException& e) {
            lastError = key + ": " + Message(e);
            ++failed;
        }
        if (failed && lastError.size()) {
            updater.Flush();
            std::fprintf(stderr, "qvsync: %s\n", lastError.c_str());
            lastError.clear();
        }
    }
    updater.Flush();
    return failed ? 1 : 0;
}

} // namespace

int Main(int argc, char** argv)
{
    static const std::set<std::string> flags = {"help", "version", "json", "progress", "no-progress"};
    static const std::set<std::string> options = {"manifest", "dir", "config", "file", "log", "verbosity", "trust"};
    std::string out;
    try {
        const Args args(std::vector<std::string>(argv + 1, argv + argc), flags, options);
        if (args.Flag("help") || (args.Operands().empty() && !args.Flag("version"))) {
            std::fputs(kUsage, args.Flag("help") ? stdout : stderr);
            return args.Flag("help") ? 0 : 2;
        }
        if (args.Flag("version")) {
            std::puts(kVersion);
            return 0;
        }
        const std::string command = args.Operands()[0];
        static const std::set<std::string> commands = {"list", "status", "verify", "apply", "update"};
        if (!commands.count(command))
            throw UsageError("unknown command '" + command + "'");
        Session session(args);
        int rc = 0;
        if (command == "list")
            CommandList(session, out);
        else if (command == "status")
            rc = CommandStatus(session, out);
        else if (command == "verify")
            rc = CommandVerify(session, out);
        else if (command == "apply")
            rc = CommandApply(session, out);
        else
            rc = CommandUpdate(session, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return rc;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "qvsync: %s (try 'qvsync --help')\n", e.what());
        return 2;
    } catch (const ToolError& e) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fprintf(stderr, "qvsync: %s\n", e.what());
        return 1;
    } catch (const QVCore::CException& e) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fprintf(stderr, "qvsync: %s\n", Message(e).c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvsync: %s\n", e.what());
        return 1;
    }
}

} // namespace qvsync
