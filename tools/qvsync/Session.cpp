/*
 * Builds one run's state from the options and then answers questions about single components. The
 * constructor settles environment, configuration, manifest trust and the manifest itself, in that
 * order, and the later steps depend on the earlier ones. Keys picks the components, LocalPath maps
 * each to a file, and Status or Verify judges that file. Status gathers what it learns into an
 * Offer and leaves the decision between nothing, deltas and the whole file to Choose.
 */
#include "qvsync/Session.h"

#include "qvsync/Cli.h"
#include "qvsync/Staging.h"
#include "qvsync/WorkingFiles.h"

#include <qvmanifestsync/core/Exception.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace qvsync {

using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::UsageError;
using qvtool::Widen;

namespace {

// An empty variable counts as unset. With only HOME=/home/u set, the result is
// /home/u/.local/state/qvsync/qvsync.log; with neither variable, the system's temporary folder is
// the base.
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
    // The error code is taken so that a folder that cannot be made does not throw; the path is
    // returned either way.
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    return (base / "qvsync.log").string();
}

// Matches the exact spelling, case included: "Error" is found, "error" ends in a UsageError.
QVCore::Diagnostics::SourceLevels ParseLevel(const std::string& text)
{
    using L = QVCore::Diagnostics::SourceLevels;
    static const std::pair<const char*, L> levels[] = {
        {"Off", L::Off},         {"Critical", L::Critical}, {"Error", L::Error},
        {"Warning", L::Warning}, {"Information", L::Information}, {"Verbose", L::Verbose},
        {"ActivityTracing", L::ActivityTracing}, {"All", L::All}};
    for (const auto& [name, level] : levels)
        if (text == name)
            return level;
    throw UsageError("'" + text + "' is not a trace level (Off, Critical, Error, Warning, Information, Verbose, All)");
}

// With a configuration file, its settings are used alone, and dir, log and verbosity are not
// looked at. Without one, dir must hold a value, since it is dereferenced unchecked.
manifestSynchronization::QVManifestSynchronizerConfig Configuration(const Options& o)
{
    manifestSynchronization::QVManifestSynchronizerConfig config;
    if (o.config) {
        // stat follows symbolic links, so a link to a regular file passes, while a folder or a
        // missing path is refused before the library parses anything.
        struct stat st {};
        if (::stat(o.config->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw ToolError("no configuration file at '" + *o.config + "'");
        config = manifestSynchronization::CQVManifestSynchronizer::ParseSynchronizerConfig(Widen(*o.config));
    } else {
        config.LocalFilesPath = Widen(*o.dir);
        config.TraceLogFilePath = Widen(o.log.value_or(DefaultLogPath()));
        config.TraceVerbosity = ParseLevel(o.verbosity.value_or("Information"));
    }
    return config;
}

} // namespace

// Keeps references to options and console, so both must outlive the session. The trust settings go
// into the environment first, replacing values already there, so that they are in place before the
// manifest is loaded. Either the option or the configuration is enough to require a signed
// manifest.
Session::Session(const Options& options, const Console& console, Transfer& transfer)
    : m_options(options), m_console(console)
{
    if (options.trust)
        ::setenv("QV_TRUSTED_ROOTS", options.trust->c_str(), 1);
    if (options.manifestTrust)
        ::setenv(fileSynchronization::kManifestRootsSetting, options.manifestTrust->c_str(), 1);
    const auto config = Configuration(options);
    m_localFolder = Narrow(config.LocalFilesPath);
    m_trust = std::make_unique<ManifestTrust>(options.requireSignedManifest || config.RequireSignedManifest, console);
    try {
        // m_trust has to exist by now, because the callback uses it to judge the signature. Accept
        // follows once the source is built, and its result supplies the last accepted versions
        // that Status reports.
        m_source = std::make_unique<ManifestSource>(
            options.manifest, transfer,
            [this, &options](const fileSynchronization::ManifestSignatureInfo& signature) {
                m_trust->Admit(signature, options.manifest);
            });
        m_standing = m_trust->Accept(m_source->Address(), m_source->Manifest(), m_source->Signature());
    } catch (const QVCore::CException& e) {
        throw ToolError("the manifest '" + options.manifest + "' does not load: " + Describe(e));
    }
    transfer.SetWebOnly(m_source->IsRemote());
    // Both objects are built from m_source, which is declared before them in the class and is
    // therefore destroyed after them. Keep that order.
    m_files = std::make_unique<fileSynchronization::CFileSynchronizer>(m_source->Manifest());
    m_sync = std::make_unique<manifestSynchronization::CQVManifestSynchronizer>(config, Widen(m_source->Path()));
}

const fileSynchronization::CCoreFileDesc& Session::Descriptor(const std::string& key) const
{
    return m_source->Manifest().GetCoreFileDescriptor(Widen(key));
}

// Named keys keep the order and any repeats given on the command line; only the full list is
// sorted. One unknown key throws, so no partial list is returned.
std::vector<std::string> Session::Keys() const
{
    std::vector<std::string> keys = m_options.keys;
    const auto known = m_source->Manifest().GetCoreFileLookupKeys();
    if (keys.empty()) {
        for (const auto& k : known)
            keys.push_back(Narrow(k));
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    for (const auto& key : keys)
        if (std::find(known.begin(), known.end(), Widen(key)) == known.end())
            throw ToolError("the manifest has no component '" + key + "'");
    return keys;
}

// A --file path is returned as given, whatever the key, without the name check below.
std::string Session::LocalPath(const std::string& key) const
{
    if (m_options.file)
        return *m_options.file;
    const std::string name = Narrow(Descriptor(key).GetName());
    // The manifest names a file in the folder, never a path out of it or the staging folder.
    if (name.empty() || name == "." || name == ".." || name == Staging::kFolderName ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw ToolError("the manifest names the local copy of '" + key + "' '" + name +
                        "', which is no plain file name");
    // Joining with an absolute name would drop the folder altogether, which is one reason a slash
    // is refused above.
    return (std::filesystem::path(m_localFolder) / name).string();
}

std::vector<fileSynchronization::CPatchDeltaModel> Session::Chain(const std::string& key, const std::string& path) const
{
    return m_files->GetPatchDeltaModels(Widen(key), Widen(path));
}

// Trouble with the copy is stored in the result instead of thrown, so a caller can go on to other
// components. An early return leaves choice at its default, and Action() then says "error" because
// error is set.
FileStatus Session::Status(const std::string& key, fileSynchronization::VersionCheck check,
                           std::vector<fileSynchronization::CPatchDeltaModel>* chain) const
{
    FileStatus s;
    s.key = key;
    const auto& desc = Descriptor(key);
    s.name = Narrow(desc.GetName());
    s.type = Narrow(fileSynchronization::FileTypeExt::ToString(desc.GetType()));
    s.manifestVersion = Narrow(desc.GetVersion().ToString());
    s.downloadUri = Narrow(desc.GetDownloadUri().ToString());
    // A negative size must not reach the cast: -1 would become 18446744073709551615.
    s.wholeFileSize = desc.GetSize() > 0 ? static_cast<uint64_t>(desc.GetSize()) : 0;
    try {
        s.path = LocalPath(key);
    } catch (const ToolError& e) {
        s.error = e.what();
        return s;
    }
    std::error_code ec;
    s.exists = std::filesystem::is_regular_file(s.path, ec);
    if (std::filesystem::is_directory(s.path, ec)) {
        s.error = "the local copy '" + s.path + "' is a folder";
        return s;
    }
    if (m_standing.freshness) {
        const auto& versions = m_standing.freshness->lastAcceptedVersions;
        if (const auto seen = versions.find(key); seen != versions.end())
            s.lastAcceptedVersion = seen->second;
    }
    if (desc.GetType() == fileSynchronization::FileType::VersionedContainer) {
        const auto working = WorkingFilePath(s.path, desc.GetVersion());
        if (std::filesystem::exists(working, ec))
            s.leftOverWorkingFile = working;
    }
    const auto wide = Widen(s.path);
    std::unique_ptr<QVCore::CVersion> version;
    // Where only the signed version counts, the chain tells it: a chain that the library finds
    // starts at the copy's version (which is then below the manifest's), and the copy is read once
    // instead of twice. Without a chain the version is read as usual.
    std::vector<fileSynchronization::CPatchDeltaModel> early;
    if (s.exists && check == fileSynchronization::VersionCheck::Signature && !desc.GetDeltas().empty()) {
        try {
            early = Chain(key, s.path);
        } catch (const QVCore::CException&) {
            // Not reported here: the version is then read the usual way, and the chain is asked
            // for again further down, where a second failure reaches chainError.
            early.clear();
        }
        if (!early.empty())
            version = std::make_unique<QVCore::CVersion>(early.front().FromVersion);
    }
    if (version) {
        s.localVersion = Narrow(version->ToString());
    } else if (s.exists) {
        try {
            version = fileSynchronization::CFileSynchronizer::GetLocalFileVersion(wide, desc.GetType(), check);
            if (version)
                s.localVersion = Narrow(version->ToString());
        } catch (const QVCore::CException& e) {
            s.localError = Describe(e);
        }
    }
    Offer offer;
    offer.exists = s.exists;
    offer.localError = s.localError;
    offer.localVersion = s.localVersion;
    offer.manifestVersion = s.manifestVersion;
    offer.wholeBytes = s.wholeFileSize;
    offer.deltasListed = !desc.GetDeltas().empty();
    // An unreadable copy skips this and the chain below, so current stays false and Choose sees
    // localError instead.
    if (!s.localError) {
        // The version just read decides, as IsLocalFileCurrent would (which reads the file again);
        // a type without versions gets that call's own refusal.
        try {
            // A copy newer than the manifest also counts as current: 3.1 against 3.0 compares
            // above zero. The second branch also serves a missing copy, which has no version.
            s.current = version ? version->CompareToInternal(desc.GetVersion()) >= 0
                                : m_files->IsLocalFileCurrent(wide, Widen(key));
        } catch (const QVCore::CException& e) {
            s.error = Describe(e);
            return s;
        }
    }
    offer.current = s.current;
    if (!s.current && s.exists && !s.localError && offer.deltasListed) {
        try {
            // The early chain is reused if there is one, which saves a second lookup. Sizes of 100
            // and 50 give a deltaSize of 150, and a negative size adds 0.
            auto models = early.empty() ? Chain(key, s.path) : std::move(early);
            for (const auto& model : models) {
                const uint64_t size = model.Size > 0 ? static_cast<uint64_t>(model.Size) : 0;
                s.deltas.push_back({Narrow(model.DownloadUri.ToString()), size});
                s.deltaSize += size;
            }
            // Written only after the loop has copied what the status needs, since the move empties
            // models. In other cases the caller's vector is left untouched.
            if (chain)
                *chain = std::move(models);
        } catch (const QVCore::CException& e) {
            // A failed chain is no error of the component; it is handed to Choose as one more
            // fact.
            offer.chainError = Describe(e);
        }
    }
    offer.chainLength = s.deltas.size();
    offer.chainBytes = s.deltaSize;
    s.choice = Choose(offer, m_options.prefer);
    return s;
}

// A missing copy is a result of its own, with valid false and no error text. Exceptions become
// "cannot check", which keeps them apart from a signature that was checked and found invalid.
Verdict Session::Verify(const std::string& key)
{
    Verdict v;
    v.key = key;
    try {
        v.path = LocalPath(key);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(v.path, ec)) {
            v.result = "missing";
            return v;
        }
        v.valid = m_sync->IsLocalFileSignatureValid(Widen(key), Widen(v.path));
        v.result = v.valid ? "valid" : "INVALID";
        if (!v.valid && !TrustAdvice().empty())
            v.error = TrustAdvice();
    } catch (const ToolError& e) {
        v.result = "cannot check";
        v.error = e.what();
    } catch (const QVCore::CException& e) {
        v.result = "cannot check";
        v.error = Describe(e);
    }
    return v;
}

std::string Session::TrustAdvice()
{
    const std::string problem = Narrow(fileSynchronization::CFileSynchronizer::GetTrustAnchorsProblem());
    // The hint to give --trust is left out when QV_TRUSTED_ROOTS is set, as the constructor does
    // for that option.
    if (problem.empty() || std::getenv("QV_TRUSTED_ROOTS"))
        return problem;
    return problem + " (give --trust ROOTS)";
}

} // namespace qvsync
