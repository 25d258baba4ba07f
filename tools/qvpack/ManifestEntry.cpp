/*
 * Turns a published file and its delta files into a manifest's file element, joins such elements
 * into a manifest, and compares a finished manifest with the files it describes. Both directions
 * take a delta's versions from DeltaVersions and judge the deltas by one of two schemes, a single
 * chain or a set with direct deltas, as IsDeltaSet decides. Making an entry stops at the first
 * failure with an exception, so no partial entry comes out; checking gathers its findings as text
 * and a count and goes on to the next file or delta.
 */
#include "qvpack/ManifestEntry.h"

#include "qvpack/Inspect.h"
#include "qvpack/ManifestSign.h"
#include "qvpack/PackSupport.h"
#include "qvsync/Cli.h"

#include "core/base/Convert.h"
#include "core/crypto/Hash.h"
#include "filesync/DeltaPaths.h"
#include "opc/VersionedContainer.h"
#include "producer/XmlText.h"

#include <qvmanifestsync/CoreFileDesc.h>
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include <algorithm>
#include <climits>
#include <filesystem>

namespace qvpack {

using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::UsageError;
using qvtool::Widen;
using Producer::detail::XmlEscape;

namespace {

// MakeManifestEntry writes this name into the digest element and CheckManifest compares against
// it, so both sides depend on the same spelling.
constexpr const char* kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";

std::string FileName(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

// One slash separates the parts whether or not base ends in one: 'pub' and 'pub/' with 'a.bin'
// both give 'pub/a.bin'. An empty base gives the bare name.
std::string JoinUri(const std::string& base, const std::string& name)
{
    if (base.empty())
        return name;
    return base.back() == '/' ? base + name : base + "/" + name;
}

struct DeltaFile {
    QVCore::CVersion from;
    QVCore::CVersion to;
    int64_t size = 0;
    std::string uri;
    std::string path;
};

// The first '=' divides the file from its address, so later ones stay in the address:
// 'd.bin=get?v=2' gives the path 'd.bin' and the uri 'get?v=2'. Without any '=', substr(0, npos)
// takes the whole recipe as the path and the address is built from baseUri.
DeltaFile ReadDelta(const std::string& recipe, const std::string& baseUri)
{
    DeltaFile delta;
    const auto eq = recipe.find('=');
    delta.path = recipe.substr(0, eq);
    delta.uri = eq == std::string::npos ? JoinUri(baseUri, FileName(delta.path)) : recipe.substr(eq + 1);
    // Raised before the delta is opened, so a missing address is reported even when the file
    // itself could not be read.
    if (eq == std::string::npos && baseUri.empty())
        throw UsageError("delta '" + recipe + "' needs an address: FILE=URI, or --base-uri");
    const auto versions = DeltaVersions(delta.path);
    delta.from = versions.first;
    delta.to = versions.second;
    delta.size = FileSize(delta.path);
    return delta;
}

// Gives IsDeltaSet the library's own delta type, in the same order. Just the two versions are
// filled in; size and address are left as constructed, so these models serve for comparing
// versions and nothing else.
std::vector<fileSynchronization::CPatchDeltaModel> Models(const std::vector<DeltaFile>& deltas)
{
    std::vector<fileSynchronization::CPatchDeltaModel> models;
    for (const auto& d : deltas) {
        models.emplace_back(u"delta");
        models.back().FromVersion = d.from;
        models.back().ToVersion = d.to;
    }
    return models;
}

// Direct deltas beside a chain: every delta must rise, lead to the file's version or to one where
// another delta starts, and be the only one between its two versions.
void CheckDeltaSet(const std::vector<DeltaFile>& deltas, const QVCore::CVersion& version)
{
    bool reachesVersion = false;
    for (size_t i = 0; i < deltas.size(); ++i) {
        const auto& d = deltas[i];
        // Rising versions also rule out loops. Together with the rule below that a delta ends at
        // the file's version or where another starts, this means that following the deltas from
        // any start must finish at the file's version.
        if (!(d.from < d.to))
            throw ToolError("delta '" + d.path + "' does not rise (" + Narrow(d.from.ToString()) + " to " +
                            Narrow(d.to.ToString()) + ")");
        // Comparing with the earlier entries alone meets each pair once. Two deltas may share a
        // start or an end, but not both: 1.0 to 1.1 and 1.0 to 1.2 can stand together.
        for (size_t j = 0; j < i; ++j)
            if (deltas[j].from == d.from && deltas[j].to == d.to)
                throw ToolError("deltas '" + deltas[j].path + "' and '" + d.path + "' both lead from " +
                                Narrow(d.from.ToString()) + " to " + Narrow(d.to.ToString()));
        reachesVersion = reachesVersion || d.to == version;
        // For a file at 1.2, the deltas 1.0 to 1.1, 1.0 to 1.2 and 1.1 to 1.2 pass: the first ends
        // where the third starts, the others end at 1.2. Without the third, the first would lead
        // nowhere and be refused.
        const bool continues = std::any_of(deltas.begin(), deltas.end(), [&](const DeltaFile& e) { return e.from == d.to; });
        if (!(d.to == version) && !continues)
            throw ToolError("delta '" + d.path + "' ends at " + Narrow(d.to.ToString()) +
                            ", where no delta starts, and not at the file's version " + Narrow(version.ToString()));
    }
    if (!reachesVersion)
        throw ToolError("no delta ends at the file's version " + Narrow(version.ToString()));
}

} // namespace

// The versions come from the change manifest inside the container, not from the file's name or the
// caller. The callback accepts whatever signer it is handed, so a result says nothing about who
// signed the delta. Library exceptions pass through: MakeManifestEntry lets them go on to its
// caller, CheckManifest turns them into problems.
std::pair<QVCore::CVersion, QVCore::CVersion> DeltaVersions(const std::string& path)
{
    Opc::CVersionedContainer container(Widen(path), [](const auto&) { return true; }, true);
    fileSynchronization::CPatchDeltaManifestParser manifest(container.GetPartBytes(u"patchDeltaManifest.obf", false));
    return {manifest.GetFromVersion(), manifest.GetToVersion()};
}

// The file's version is settled first because the delta checks measure against it. Then the deltas
// are read, sorted and validated by one of the two schemes, and the XML is put together last, when
// nothing about the versions is left to refuse.
ManifestEntry MakeManifestEntry(const ManifestEntryOptions& options)
{
    using fileSynchronization::FileType;
    using fileSynchronization::FileTypeExt;
    const std::string typeText = options.type.empty() ? DetectedFileType(options.file) : options.type;
    const FileType type = FileTypeExt::Parse(Widen(typeText));
    // Parse answers Unknown for text it does not recognise, so a mistyped type would otherwise
    // pass as a real one. The word Unknown itself is accepted, and so is a detected type that
    // comes out as Unknown.
    if (!options.type.empty() && type == FileType::Unknown && typeText != "Unknown")
        throw UsageError("'" + typeText + "' is not a file type (VersionedContainer, SignedPackage, CompressedXml, Binary, ...)");

    QVCore::CVersion version;
    if (!options.version.empty()) {
        version = ParseVersion(options.version);
    } else {
        // A version equal to a default CVersion counts as unread, the same as no version at all,
        // so an entry does not silently carry an empty version. A version given in the options
        // skips this reading altogether.
        auto read = fileSynchronization::CFileSynchronizer::GetLocalFileVersion(Widen(options.file), type);
        if (!read || read->CompareToInternal(QVCore::CVersion()) == 0)
            throw ToolError("no version can be read from '" + options.file + "' as " + typeText + ": give --version");
        version = *read;
    }
    const int64_t size = FileSize(options.file);
    // Tested before ReadBytes below brings the whole file into memory for the digest. The largest
    // size that passes is 2147483647 bytes.
    if (size > INT32_MAX)
        throw ToolError("'" + options.file + "' is larger than a manifest size can say (2 GiB - 1)");
    const auto bytes = ReadBytes(options.file);
    const auto digest = QVCore::Security::Cryptography::CHashAlgorithm::Sha256(bytes.data(), bytes.size());

    std::vector<DeltaFile> deltas;
    for (const auto& recipe : options.deltas)
        deltas.push_back(ReadDelta(recipe, options.baseUri));
    // The options may list deltas in any order, while the chain check below compares neighbours.
    // Given 1.1 to 1.2 before 1.0 to 1.1, sorting by start and then by end puts the second one
    // first, and the chain holds.
    std::stable_sort(deltas.begin(), deltas.end(), [](const DeltaFile& a, const DeltaFile& b) {
        return a.from < b.from || (a.from == b.from && a.to < b.to);
    });
    // Direct deltas need their own check because neighbours no longer join up: sorted, 1.0 to 1.1,
    // 1.0 to 1.2, 1.1 to 1.2 would look like a gap at the second entry, which starts at 1.0 and
    // not at 1.1.
    const bool set = fileSynchronization::detail::IsDeltaSet(Models(deltas));
    if (set)
        CheckDeltaSet(deltas, version);
    // The chain scheme; with a set the loop does not run. After 1.0 to 1.1, a delta from 1.2 is a
    // gap and stops the entry.
    for (size_t i = 0; i < deltas.size() && !set; ++i) {
        const auto& d = deltas[i];
        if (!(d.from < d.to))
            throw ToolError("delta '" + d.path + "' does not rise (" + Narrow(d.from.ToString()) + " to " +
                            Narrow(d.to.ToString()) + ")");
        if (i > 0 && !(deltas[i - 1].to == d.from))
            throw ToolError("the deltas leave a gap: '" + deltas[i - 1].path + "' ends at " +
                            Narrow(deltas[i - 1].to.ToString()) + ", '" + d.path + "' starts at " +
                            Narrow(d.from.ToString()));
    }
    // A file without deltas is accepted. For a chain it is enough to look at the last delta, since
    // the loop has shown that the ones before it connect.
    if (!set && !deltas.empty() && !(deltas.back().to == version))
        throw ToolError("the last delta '" + deltas.back().path + "' ends at " + Narrow(deltas.back().to.ToString()) +
                        ", not at the file's version " + Narrow(version.ToString()));

    const std::string name = options.name.empty() ? FileName(options.file) : options.name;
    // The default address uses the name of the file on disk even when another name is given for
    // the name attribute, so renaming the entry does not move its download.
    const std::string uri = options.uri.empty() ? JoinUri(options.baseUri, FileName(options.file)) : options.uri;
    const auto date = ParseDate(options.date);
    ManifestEntry entry;
    entry.version = Narrow(version.ToString());
    entry.deltaCount = deltas.size();
    std::string& x = entry.xml;
    // Free text such as key, name and address must be escaped, or a quote or ampersand in it would
    // break the element. Numbers, versions, dates and Base64 go in as formatted.
    x += "    <file key=\"" + XmlEscape(options.key) + "\" name=\"" + XmlEscape(name) + "\" type=\"" +
         XmlEscape(Narrow(FileTypeExt::ToString(type))) + "\" version=\"" + entry.version + "\" dateTime=\"" +
         Narrow(date.ToString()) + "\" size=\"" + std::to_string(size) + "\" downloadUri=\"" + XmlEscape(uri) + "\">\n";
    x += "      <digests>\n        <digest algorithm=\"" + std::string(kSha256) + "\" value=\"" +
         QVCore::CConvert::ToBase64Narrow(digest.data(), digest.size()) + "\"/>\n      </digests>\n";
    // The section is left out when there are no deltas. Otherwise its lines follow the sorted
    // order, which CheckManifest relies on for a chain because it compares neighbours as written.
    if (!deltas.empty()) {
        x += "      <deltas>\n";
        for (const auto& d : deltas)
            x += "        <delta fromVersion=\"" + Narrow(d.from.ToString()) + "\" toVersion=\"" + Narrow(d.to.ToString()) +
                 "\" size=\"" + std::to_string(d.size) + "\" downloadUri=\"" + XmlEscape(d.uri) + "\"/>\n";
        x += "      </deltas>\n";
    }
    x += "    </file>\n";
    return entry;
}

// Entries keep the order they are given in. The text is loaded before anything is written, so when
// the library rejects it the exception leaves here and whatever stood at path is untouched.
void WriteManifest(const std::string& path, const std::vector<ManifestEntry>& entries, const QVCore::CDateTime& timestamp,
                   const std::optional<QVCore::CDateTime>& expires)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<manifest schemaVersion=\"1.0\" timestamp=\"" +
                       Narrow(timestamp.ToString()) + "\"" +
                       (expires ? " expires=\"" + Narrow(expires->ToString()) + "\"" : std::string()) + ">\n  <files>\n";
    for (const auto& e : entries)
        text += e.xml;
    text += "  </files>\n</manifest>\n";
    // What hosts will load must load here first.
    fileSynchronization::CDownloadManifest loaded(Widen(text));
    WriteTextFile(path, text);
}

namespace {

// Works byte by byte, so '%C3%A9' gives the two bytes of one UTF-8 character. A percent sign
// without two hex digits after it stays as it is: '50%' and 'a%2G' come back unchanged.
std::string PercentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both characters are known to be hex digits, so stoi cannot throw. The decoded byte
            // is not scanned again: '%2541' becomes '%41', not 'A'.
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Where the file that a URI names lies here, or empty.
std::string Locate(const QVCore::CUri& uri, const std::string& dir)
{
    // A file address that does not exist here falls through to the search in dir, so a manifest
    // can be checked after its files were moved.
    const std::string path = Narrow(uri.GetPath());
    if (Narrow(uri.GetScheme()) == "file") {
        const auto local = PercentDecode(path);
        if (std::filesystem::is_regular_file(local))
            return local;
    }
    if (!dir.empty()) {
        const auto slash = path.rfind('/');
        // When the path has no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path
        // is taken as the name.
        const auto candidate = (std::filesystem::path(dir) / PercentDecode(path.substr(slash + 1))).string();
        if (std::filesystem::is_regular_file(candidate))
            return candidate;
    }
    return "";
}

} // namespace

ManifestCheck CheckManifest(const std::string& path, const std::string& dir)
{
    using fileSynchronization::FileTypeExt;
    ManifestCheck check;
    // A manifest that does not load ends the check with the library's exception; the findings
    // below are about one that does.
    const fileSynchronization::CDownloadManifest manifest(Widen(path));
    // Text and count change together here, so the total on the last line matches the number of
    // problem lines.
    auto problem = [&](const std::string& text) {
        check.text += "  problem: " + text + "\n";
        ++check.problems;
    };
    auto keys = manifest.GetCoreFileLookupKeys();
    // Sorted so that the report does not depend on the order in which the manifest hands out its
    // keys.
    std::sort(keys.begin(), keys.end());
    check.text += "Manifest " + path + ": schema " + Narrow(manifest.GetSchemaVersion().ToString()) + ", " +
                  std::to_string(keys.size()) + " core file(s)\n";
    // A manifest without a signature is reported as plain text and does not count as a problem.
    if (const auto signature = CheckManifestSignature(path); signature.problem)
        problem(signature.text);
    else
        check.text += signature.text + "\n";
    for (const auto& key : keys) {
        const auto& file = manifest.GetCoreFileDescriptor(key);
        const auto version = file.GetVersion();
        check.text += "core file '" + Narrow(key) + "' (" + Narrow(file.GetName()) + ", " +
                      Narrow(FileTypeExt::ToString(file.GetType())) + ", version " + Narrow(version.ToString()) + ")\n";
        // A file that cannot be found is noted but not counted, so the final 'No problems found.'
        // speaks for the files marked as checked.
        const auto local = Locate(file.GetDownloadUri(), dir);
        if (local.empty()) {
            check.text += "  whole file " + Narrow(file.GetDownloadUri().ToString()) + ": not found here, not checked\n";
        } else {
            // Size, version and digest are tested independently. A single damaged file can
            // therefore raise several problems.
            const auto size = FileSize(local);
            if (size != file.GetSize())
                problem("whole file " + local + " has " + std::to_string(size) + " bytes, the manifest says " +
                        std::to_string(file.GetSize()));
            try {
                // Read as the type the manifest states, not a detected one, so a wrong type can
                // surface here as an unreadable or different version.
                auto read = fileSynchronization::CFileSynchronizer::GetLocalFileVersion(Widen(local), file.GetType());
                if (!read || !(*read == version))
                    problem("whole file " + local + " is at version " + (read ? Narrow(read->ToString()) : "?") +
                            ", the manifest says " + Narrow(version.ToString()));
            } catch (const QVCore::CException& e) {
                problem("whole file " + local + ": " + OneLine(Narrow(e.GetErrorMessage())));
            }
            const auto bytes = ReadBytes(local);
            const auto digest = QVCore::Security::Cryptography::CHashAlgorithm::Sha256(bytes.data(), bytes.size());
            // Digests under another algorithm name are passed over, since there is nothing
            // computed here to compare them with.
            for (const auto& d : file.GetDigests()) {
                if (Narrow(d.algorithm) == kSha256 && d.value != digest)
                    problem("whole file " + local + " does not match its SHA-256 digest");
            }
            check.text += "  whole file " + local + ": checked\n";
        }
        const auto& deltas = file.GetDeltas();
        // Direct deltas beside the chain make a set of ways: each must then lead on.
        const bool set = fileSynchronization::detail::IsDeltaSet(deltas);
        // Taken in the manifest's own order, without sorting: a chain written as 1.1 to 1.2, then
        // 1.0 to 1.1 is reported. These version rules need no delta file, so they come before the
        // search for one.
        for (size_t i = 0; i < deltas.size(); ++i) {
            const auto& d = deltas[i];
            const std::string label = "delta " + Narrow(d.FromVersion.ToString()) + " -> " + Narrow(d.ToVersion.ToString());
            if (!(d.FromVersion < d.ToVersion))
                problem(label + " does not rise");
            if (!set && i > 0 && !(deltas[i - 1].ToVersion == d.FromVersion))
                problem(label + " does not start where the previous delta ends (" +
                        Narrow(deltas[i - 1].ToVersion.ToString()) + ")");
            if (set && !(d.ToVersion == version) &&
                std::none_of(deltas.begin(), deltas.end(), [&](const auto& e) { return e.FromVersion == d.ToVersion; }))
                problem(label + " ends where no delta starts");
            const auto deltaPath = Locate(d.DownloadUri, dir);
            if (deltaPath.empty()) {
                check.text += "  " + label + " " + Narrow(d.DownloadUri.ToString()) + ": not found here, not checked\n";
                continue;
            }
            if (FileSize(deltaPath) != d.Size)
                problem(label + ": " + deltaPath + " has " + std::to_string(FileSize(deltaPath)) +
                        " bytes, the manifest says " + std::to_string(d.Size));
            try {
                // Opening the delta can itself fail, and that counts as one problem with this
                // delta while the loop carries on with the next.
                const auto [from, to] = DeltaVersions(deltaPath);
                if (!(from == d.FromVersion) || !(to == d.ToVersion))
                    problem(label + ": " + deltaPath + " leads from " + Narrow(from.ToString()) + " to " +
                            Narrow(to.ToString()));
            } catch (const QVCore::CException& e) {
                problem(label + ": " + deltaPath + ": " + OneLine(Narrow(e.GetErrorMessage())));
            }
            check.text += "  " + label + " " + deltaPath + ": checked\n";
        }
        // A chain must finish at the file's version with its last delta; in a set the order means
        // nothing, so there one delta that ends at the version is looked for.
        if (!set && !deltas.empty() && !(deltas.back().ToVersion == version))
            problem("the delta chain ends at " + Narrow(deltas.back().ToVersion.ToString()) + ", not at " +
                    Narrow(version.ToString()));
        if (set && std::none_of(deltas.begin(), deltas.end(), [&](const auto& e) { return e.ToVersion == version; }))
            problem("no delta ends at " + Narrow(version.ToString()));
    }
    check.text += check.problems ? std::to_string(check.problems) + " problem(s)\n" : "No problems found.\n";
    return check;
}

} // namespace qvpack
