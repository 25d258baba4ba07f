/*
 * Runs the qvpack command line: Main hands the arguments to Run, which takes off leading --trust
 * options, parses the rest into Args and calls one command function. A command appends its report
 * to the string out, which Main prints at the end, so a command that sends data to standard output
 * can leave the report empty. Errors travel as exceptions that Main turns into a message and an
 * exit status. Trust anchors and the patch engine's path are passed to the library through
 * environment variables, which Run sets before the command starts.
 */
#include "qvpack/Qvpack.h"

#include "patchfile/ApplyPatchFile.h"
#include "qvpack/Inspect.h"
#include "qvpack/ManifestEntry.h"
#include "qvpack/ManifestSign.h"
#include "qvpack/PackSupport.h"
#include "qvsync/Cli.h"

#include "core/io/File.h"
#include "core/io/Stream.h"
#include "encoded/Encoding.h"
#include "producer/ContainerWriter.h"
#include "producer/DeltaWriter.h"
#include "producer/PackageWriter.h"
#include "producer/TestPki.h"

#include <QVPatchApply.h>
#include <qvmanifestsync/core/Exception.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <iostream>
#include <optional>

namespace qvpack {

using qvtool::ApplyPatchFile;
using qvtool::Args;
using qvtool::ToolError;
using qvtool::UsageError;
using qvtool::Widen;
using qvtool::Narrow;

namespace {

constexpr const char* kVersion = "qvpack 1.0.0";

// Printed exactly as written, so its line breaks and indents are the layout of the help. A closing
// parenthesis directly followed by a double quote would end the raw string early.
constexpr const char* kUsage = R"(Usage: qvpack [--trust ROOTS.pem] COMMAND [OPTIONS] ARGS

Makes what a publisher ships to hosts of QVManifestSynchronizer, and shows what is in it.

Commands:
  pki DIR [--force] [--intermediate]
      Writes a throw-away test PKI for trying things out: DIR/root.pem (the trust anchor, what
      QV_TRUSTED_ROOTS names), DIR/signer.key (owner-only) and DIR/signer.pem (the signing
      certificate, issued by the root). With --intermediate the root issues an intermediate CA
      that issues the signer, and DIR/signer.pem holds the signer, then the intermediate: the
      chain that signatures carry. Never use it in production.
  container SRC_DIR OUT --version V --key KEY --cert CERTS [--date D] [--opaque GLOB]... [--store GLOB]...
            [--previous OLD]
      Writes a signed versioned container of every file under SRC_DIR. Parts matching an
      --opaque pattern are stored encoded; parts matching a --store pattern are not deflated.
      With --previous, an opaque part whose content is that of the same part of container OLD
      keeps OLD's encoding of it, so that a delta from OLD leaves it alone.
  package SRC_DIR OUT --version V --key KEY --cert CERTS [--date D]
      Writes a signed package of every file under SRC_DIR.
  delta OLD NEW OUT --key KEY --cert CERTS [--date D] [--level N] [--format F] [--threads N]
      Writes the delta from container OLD to container NEW, proven by applying it first. The
      proof opens the delta as hosts do, so its signer must chain to QV_TRUSTED_ROOTS. Patches
      are made on all cores (--threads N: on N); the delta is the same whatever the number.
      --format 1 makes each patch from its own part only, so that hosts whose library reads only
      the first change-manifest format can apply it; the default, 2, also patches from the
      parts that content moved out of.
  chain C1 C2 [C3...] --out-dir DIR --key KEY --cert CERTS [--prefix P] [--direct N] [--date D]
        [--level N] [--format F] [--threads N]
      Writes the deltas C1->C2, C2->C3, ... as DIR/P-FROM-to-TO.qvd (P defaults to "delta"),
      and with --direct N also a delta straight to the newest container from each of the N
      containers before the last step, for hosts that skip versions.
  encode IN OUT --version V [--salt HEX]
      Writes IN as encoded data (QVBHDR01); an 8-byte salt makes the output reproducible.
  decode IN OUT
      Writes the content of encoded data (current or legacy form).
  patch create OLD NEW OUT [--level N] [--method 1|2|auto]
  patch apply OLD PATCH OUT
      Makes or applies a raw QVPATCH1 binary patch. Method 1 is zstd with the old bytes as
      prefix, method 2 suffix-array matches with byte-wise differences (smaller on programs);
      auto (the default) picks per file.
  manifest entry --key K --file F (--uri U | --base-uri B) [--name N] [--type T] [--version V]
                 [--date D] [--delta FILE[=URI]]...
      Prints the download manifest entry (a file element) of a core file: its version, size,
      date and SHA-256 digest read from F, and its delta chain from the delta files given.
  manifest write OUT [--include ENTRY.xml]... [--expires WHEN] (and the options of entry)
      Writes a whole download manifest holding the entries printed earlier into the --include
      files and the core file that the options describe, and checks that it loads.
  manifest sign MANIFEST --key KEY --cert CERTS [--expires WHEN]
      Writes MANIFEST.p7s, a detached CMS signature over the manifest's exact bytes. --expires
      first sets the manifest's expiry (rewriting MANIFEST), since the signature covers it.
  manifest check MANIFEST [--dir DIR]
      Loads a manifest and checks every file it points at that can be found (file:// URIs, or
      the last segment of the URI in DIR): size, version, digest, and the delta chain; and
      MANIFEST.p7s when it is there (its signer must chain to QV_MANIFEST_ROOTS, or without it
      to QV_TRUSTED_ROOTS).
  inspect FILE [--json]
      Shows a container, delta, package, encoded file, patch or download manifest.

Options:
  --trust ROOTS.pem   trust anchors for this run (sets QV_TRUSTED_ROOTS)
  -h, --help          print this help
  --version           print the version
Dates are round-trip text (2024-05-01T10:20:30Z); they default to now. WHEN is a duration from
now (45s, 30m, 12h, 7d, 2w) or a date. A file operand of encode, decode, patch, inspect, manifest
write and manifest check may be "-": standard input for one input, standard output for OUT (which
then carries the data alone).
Exit status: 0 on success, 1 when the work fails, 2 for a usage error.
)";

QVCore::CVersion RequiredVersion(const Args& args)
{
    return ParseVersion(args.Required("version"));
}

// One input file: the name it gets inside the container or package, and the path its bytes are
// read from.
struct SourceFile {
    std::u16string name;
    std::filesystem::path path;
};

// Every regular file under dir, by part name, in name order (so the output is reproducible).
std::vector<SourceFile> CollectFiles(const std::string& dir)
{
    // The error_code overload does not throw, so a missing or unreadable path ends in the
    // ToolError below instead of a filesystem exception.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        throw ToolError("'" + dir + "' is not a folder");
    std::vector<SourceFile> files;
    for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it) {
        // Folders are passed over here while the iterator still descends into them, so an empty
        // folder leaves no trace in the output.
        if (!it->is_regular_file())
            continue;
        // Names are relative to the source folder with forward slashes: with dir "src", the file
        // "src/bin/app" becomes "bin/app".
        const auto relative = std::filesystem::relative(it->path(), dir).generic_string();
        files.push_back({Widen(relative), it->path()});
    }
    // Directory iteration has no specified order, so without the sort the same folder could give a
    // different part order on another machine.
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    if (files.empty())
        throw ToolError("'" + dir + "' holds no file");
    return files;
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::u16string& name)
{
    const std::string narrow = Narrow(name);
    // With flags of 0, a * also matches slashes, so "*.dll" covers "bin/x.dll" as well as "x.dll".
    // With no patterns the result is false, which leaves a part neither opaque nor exempt from
    // compression.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return ::fnmatch(p.c_str(), narrow.c_str(), 0) == 0; });
}

// Writes text to a new file readable by its owner only.
void WritePrivateFile(const std::string& path, const std::string& text, bool force)
{
    // Without force, O_EXCL makes the open fail if the path already exists. The 0600 mode applies
    // only when the file is created, so the fchmod below also narrows the rights of an existing
    // file that force reuses, before the text goes in.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (force ? 0 : O_EXCL), 0600);
    if (fd < 0)
        throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
    ::fchmod(fd, 0600);
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from the count already done
    // until the whole text is out.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            ::close(fd);
            throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// Creates a test PKI and writes its key, signer certificates and root as three files, in a form
// that LoadSigner reads back through --key and --cert.
void CommandPki(const Args& args, std::string& out)
{
    args.ExpectOperands(1, "the folder to write the PKI into");
    const std::string dir = args.Operands()[0];
    const bool force = args.Flag("force");
    std::filesystem::create_directories(dir);
    // All three names are checked before anything is generated or written, so a clash leaves the
    // existing set untouched. WriteTextFile takes no force flag, which makes this the check that
    // protects the two certificate files.
    for (const char* name : {"root.pem", "signer.key", "signer.pem"}) {
        if (!force && std::filesystem::exists(std::filesystem::path(dir) / name))
            throw ToolError("'" + (std::filesystem::path(dir) / name).string() + "' exists (--force replaces it)");
    }
    const auto pki = Producer::TestPki::Create();
    const auto root = (std::filesystem::path(dir) / "root.pem").string();
    const auto key = (std::filesystem::path(dir) / "signer.key").string();
    const auto cert = (std::filesystem::path(dir) / "signer.pem").string();
    // Issued by the root itself, or under its intermediate, which then travels with the signature.
    const auto& signer = args.Flag("intermediate") ? pki.signer : pki.rootSigner;
    // The signer's own certificate has to come first: LoadSigner takes the first certificate of
    // the file as the signer's and the rest as its chain.
    std::string chain = signer.certificate.ToPem();
    for (const auto& certificate : signer.chain)
        chain += certificate.ToPem();
    WritePrivateFile(key, signer.key.ToPem(), force);
    WriteTextFile(cert, chain);
    WriteTextFile(root, pki.AnchorsPem());
    out += "Test PKI written (for trying things out only):\n";
    out += "  trust anchor  " + root + "   (export QV_TRUSTED_ROOTS=" + root + ")\n";
    out += "  signing key   " + key + "\n";
    out += "  certificates  " + cert + "   (" + Narrow(signer.certificate.GetSubject()) + ")\n";
    for (const auto& certificate : signer.chain)
        out += "                issued by " + Narrow(certificate.GetSubject()) + "\n";
}

// Collects the options, the signer and then the bytes of every source file into one spec, and
// hands it to the container writer. Version, date and key come first, so a mistake in them shows
// up before any file is read. All parts are held in memory together until the container is
// written.
void CommandContainer(const Args& args, std::string& out)
{
    args.ExpectOperands(2, "SRC_DIR and OUT");
    Producer::VersionedContainerSpec recipe;
    recipe.version = RequiredVersion(args);
    recipe.created = ParseDate(args.Option("date"));
    recipe.signer = LoadSigner(args);
    const auto opaque = args.All("opaque");
    const auto store = args.All("store");
    size_t opaqueCount = 0;
    for (const auto& file : CollectFiles(args.Operands()[0])) {
        Producer::ContainerPart part;
        part.name = file.name;
        part.bytes = ReadBytes(file.path.string());
        // The two pattern lists are independent: a part may match both and is then opaque and not
        // compressed. The store result is negated because the part's field says whether to
        // compress.
        part.opaque = MatchesAny(opaque, file.name);
        part.compress = !MatchesAny(store, file.name);
        opaqueCount += part.opaque ? 1 : 0;
        recipe.parts.push_back(std::move(part));
    }
    // Only the path of the older container is recorded here; without the option the field keeps
    // its default.
    if (const auto previous = args.Option("previous"))
        recipe.previous = Widen(*previous);
    const auto outPath = args.Operands()[1];
    Producer::WriteVersionedContainer(Widen(outPath), recipe);
    out += "Wrote container " + outPath + ": version " + Narrow(recipe.version.ToString()) + ", " +
           std::to_string(recipe.parts.size()) + " parts (" + std::to_string(opaqueCount) + " opaque), " +
           std::to_string(FileSize(outPath)) + " bytes\n";
}

// Follows the same steps as CommandContainer, but an entry has only a name and bytes: there are no
// patterns and no earlier file to take encodings from.
void CommandPackage(const Args& args, std::string& out)
{
    args.ExpectOperands(2, "SRC_DIR and OUT");
    Producer::SignedPackageSpec recipe;
    recipe.version = RequiredVersion(args);
    recipe.createdOn = ParseDate(args.Option("date"));
    recipe.signer = LoadSigner(args);
    for (const auto& file : CollectFiles(args.Operands()[0])) {
        Producer::PackageEntry entry;
        entry.name = file.name;
        entry.bytes = ReadBytes(file.path.string());
        recipe.entries.push_back(std::move(entry));
    }
    const auto outPath = args.Operands()[1];
    Producer::WriteSignedPackage(Widen(outPath), recipe);
    out += "Wrote signed package " + outPath + ": version " + Narrow(recipe.version.ToString()) + ", " +
           std::to_string(recipe.entries.size()) + " entries, " + std::to_string(FileSize(outPath)) + " bytes\n";
}

// Returns 0 when the option is absent. That value lies outside the accepted range of 1 to 22, so
// it cannot be confused with a level that the user chose.
int32_t PatchLevel(const Args& args)
{
    const auto level = args.Option("level");
    if (!level)
        return 0;
    const int value = std::atoi(level->c_str());
    // atoi stops at the first character that is no digit, so the number is turned back into text
    // and compared. "7x" and "07" both read as 7 but differ from "7", and are refused.
    if (value < 1 || value > 22 || std::to_string(value) != *level)
        throw UsageError("--level takes a zstd level from 1 to 22");
    return value;
}

// A small positive number given with an option, or fallback.
size_t CountOption(const Args& args, const char* name, size_t fallback, size_t most)
{
    // The fallback is returned without a range check, which lets callers use 0 for "not given"
    // although a typed 0 is refused. The threads and direct options rely on this.
    const auto text = args.Option(name);
    if (!text)
        return fallback;
    const int value = std::atoi(text->c_str());
    if (value < 1 || static_cast<size_t>(value) > most || std::to_string(value) != *text)
        throw UsageError(std::string("--") + name + " takes a number from 1 to " + std::to_string(most));
    return static_cast<size_t>(value);
}

std::string DescribeDelta(const std::string& path, const Producer::DeltaSummary& s)
{
    std::string text = "Wrote delta " + path + ": " + std::to_string(s.patches) + " patched, " + std::to_string(s.adds) +
                       " added, " + std::to_string(s.deletes) + " deleted, " + std::to_string(s.renames) + " renamed, " +
                       std::to_string(s.saltOnly) + " re-encoded parts, " + std::to_string(s.size) + " bytes";
    // Format 1 makes patches from a part's own old content only, so the count of patches that use
    // other parts is shown just for later formats.
    if (s.format > 1)
        text += " (change manifest format " + std::to_string(s.format) + ": " + std::to_string(s.withReferences) +
                " patched from other parts)";
    return text + "\n";
}

// What the options of delta and chain ask of every delta, read before anything is loaded.
Producer::DeltaSpec DeltaOptions(const Args& args)
{
    Producer::DeltaSpec recipe;
    recipe.created = ParseDate(args.Option("date"));
    recipe.patchLevel = PatchLevel(args);
    // The fallback and the upper limit are both 2, so the result is 1 or 2. A new format needs the
    // limit raised here.
    recipe.changeManifestFormat = static_cast<int32_t>(CountOption(args, "format", 2, 2));
    recipe.threads = CountOption(args, "threads", 0, 1024);
    return recipe;
}

// Makes one delta and shows its progress. The spec is taken by value, so the paths and the
// callback set here stay out of the caller's copy, which CommandChain uses again for its next
// pair.
Producer::DeltaSummary WriteDelta(Producer::DeltaSpec recipe, const std::string& oldPath, const std::string& newPath,
                                  const std::string& outPath, const std::string& label)
{
    recipe.oldContainerPath = Widen(oldPath);
    recipe.newContainerPath = Widen(newPath);
    // The patches take most of the time; a bar of their bytes shows on a terminal only.
    std::optional<qvtool::Progress> progress;
    // The total is known only when the writer first reports, so the bar is created on that call.
    // The lambda refers to locals of this function, so it must not be called after WriteDelta
    // returns.
    recipe.progress = [&](uint64_t done, uint64_t total) {
        if (!progress)
            progress.emplace(label, total, qvtool::Progress::StderrIsTerminal());
        progress->Update(done);
    };
    auto summary = Producer::WriteDeltaContainer(Widen(outPath), recipe);
    // If the writer never reported progress there is no bar to finish.
    if (progress)
        progress->Finish();
    return summary;
}

void CommandDelta(const Args& args, std::string& out)
{
    args.ExpectOperands(3, "OLD NEW OUT");
    const auto& ops = args.Operands();
    // Options are parsed before the key and certificates are loaded, so a mistyped number is
    // reported without reading any file.
    auto recipe = DeltaOptions(args);
    recipe.signer = LoadSigner(args);
    const auto summary = WriteDelta(recipe, ops[0], ops[1], ops[2], "patching");
    out += DescribeDelta(ops[2], summary);
}

// Writes the step deltas between neighbouring containers and, on request, direct deltas to the
// newest one. The whole list of pairs is built first and then worked through in order, so a
// failure leaves the deltas already finished in the folder.
void CommandChain(const Args& args, std::string& out)
{
    const auto& ops = args.Operands();
    if (ops.size() < 2)
        throw UsageError("expected at least two containers, oldest first");
    const std::string dir = args.Required("out-dir");
    const std::string prefix = args.Option("prefix").value_or("delta");
    const size_t direct = CountOption(args, "direct", 0, 1024);
    // The subtraction cannot wrap, because at least two operands were required above. With 4
    // containers --direct may be at most 2; asking for 3 gives an error that names 5 containers.
    if (direct > ops.size() - 2)
        throw UsageError("--direct " + std::to_string(direct) + " needs at least " + std::to_string(direct + 2) +
                         " containers");
    // Parsed ahead of create_directories, so a usage error in these options does not leave a new
    // folder behind.
    auto recipe = DeltaOptions(args);
    std::filesystem::create_directories(dir);
    recipe.signer = LoadSigner(args);
    // The steps, then the direct deltas to the newest from the containers before the last step.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i + 1 < ops.size(); ++i)
        pairs.emplace_back(i, i + 1);
    // Counting starts at 1 because 0 would repeat the last step. With 4 containers and --direct 2,
    // the steps are 0-1, 1-2 and 2-3, and this loop adds 1-3 and then 0-3.
    for (size_t back = 1; back <= direct; ++back)
        pairs.emplace_back(ops.size() - 2 - back, ops.size() - 1);
    // Each delta is made and proven in turn, with a bar of its patches.
    for (const auto& [from, to] : pairs) {
        // The versions in the file name are read from the containers themselves, not from their
        // file names. Versions 1.0 and 1.1 with the default prefix give "delta-1.0-to-1.1.qvd".
        const auto fromVersion = Narrow(ContainerVersion(ops[from]).ToString());
        const auto toVersion = Narrow(ContainerVersion(ops[to]).ToString());
        const auto path =
            (std::filesystem::path(dir) / (prefix + "-" + fromVersion + "-to-" + toVersion + ".qvd")).string();
        out += DescribeDelta(path, WriteDelta(recipe, ops[from], ops[to], path, fromVersion + " -> " + toVersion));
    }
}

void CommandEncode(const Args& args, std::string& out)
{
    args.ExpectOperands(2, "IN OUT");
    const auto version = RequiredVersion(args);
    // Stays empty without --salt. When the option is given, ParseHex has already refused odd
    // lengths and other characters, so only the length of 8 bytes is left to check.
    std::vector<uint8_t> salt;
    if (const auto hex = args.Option("salt")) {
        salt = ParseHex(*hex);
        if (salt.size() != 8)
            throw UsageError("--salt takes 8 bytes as 16 hex digits");
    }
    const auto content = ReadBytes(InputPath(args.Operands()[0]));
    using namespace QVCore::IO;
    const auto outPath = args.Operands()[1];
    // Standard output gets the encoded bytes alone: they are gathered in memory, written in one
    // go, and the function returns before any report is added. The encoder is closed before the
    // buffer is read, so that its last output is included.
    if (IsStandardStream(outPath)) {
        auto memory = std::make_shared<CMemoryStream>();
        auto encoder = crypto::CompressAndEncode(memory, version, salt);
        encoder->Write(content.data(), content.size());
        encoder->Close();
        WriteBytes(outPath, memory->GetBuffer());
        return;
    }
    {
        // The enclosing block lets go of both streams before FileSize measures the finished file
        // for the report.
        auto file = std::make_shared<CFileStream>(Widen(outPath), FileMode::Create, FileAccess::Write);
        auto encoder = crypto::CompressAndEncode(file, version, salt);
        encoder->Write(content.data(), content.size());
        encoder->Close();
        file->Flush();
    }
    out += "Wrote encoded data " + outPath + ": version " + Narrow(version.ToString()) + ", " +
           std::to_string(content.size()) + " bytes of content in " + std::to_string(FileSize(outPath)) + " bytes\n";
}

void CommandDecode(const Args& args, std::string& out)
{
    args.ExpectOperands(2, "IN OUT");
    using namespace QVCore::IO;
    auto file = std::make_shared<CFileStream>(Widen(InputPath(args.Operands()[0])), FileMode::Open, FileAccess::Read);
    // The whole content is decoded before the output is touched, so data that fails to decode
    // leaves an existing OUT as it was.
    const auto content = crypto::DecodeAndExpand(file)->ReadToEnd();
    WriteBytes(args.Operands()[1], content);
    if (!IsStandardStream(args.Operands()[1]))
        out += "Wrote " + args.Operands()[1] + ": " + std::to_string(content.size()) + " bytes of content\n";
}

// Maps the option's text to the engine's constants. A missing option and "auto" mean the same, and
// the comparison is exact, so "01" is refused.
uint32_t PatchMethod(const Args& args)
{
    const auto method = args.Option("method");
    if (!method || *method == "auto")
        return QVPATCH_METHOD_AUTO;
    if (*method == "1")
        return QVPATCH_METHOD_ZSTD_PREFIX;
    if (*method == "2")
        return QVPATCH_METHOD_SUFFIX_DIFF;
    throw UsageError("--method takes 1, 2 or auto");
}

void CommandPatch(const Args& args, std::string& out)
{
    const auto& ops = args.Operands();
    // The emptiness test has to come first, since the comparisons read ops[0]. The word create or
    // apply counts as an operand, which is why four are expected below.
    if (ops.empty() || (ops[0] != "create" && ops[0] != "apply"))
        throw UsageError("expected 'patch create OLD NEW OUT' or 'patch apply OLD PATCH OUT'");
    if (ops.size() != 4)
        throw UsageError("expected 'patch " + ops[0] + (ops[0] == "create" ? " OLD NEW OUT'" : " OLD PATCH OUT'"));
    // Read before the branch, so a malformed --level is refused for apply too, although only
    // create uses the value.
    const int32_t level = PatchLevel(args);
    if (ops[0] == "apply") {
        const uint64_t size = ApplyPatchFile(InputPath(ops[1]), InputPath(ops[2]), ops[3]);
        if (!IsStandardStream(ops[3]))
            out += "Wrote " + ops[3] + ": " + std::to_string(size) + " bytes\n";
        return;
    }
    const auto oldBytes = ReadBytes(InputPath(ops[1]));
    const auto newBytes = ReadBytes(InputPath(ops[2]));
    // The first field carries the struct's own size. The level is 0 when the user gave none.
    QVPatchCreateOptions options{sizeof(QVPatchCreateOptions), level, PatchMethod(args)};
    void* patch = nullptr;
    uint64_t patchSize = 0;
    const int32_t rc = QVPatchCreate(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), &options,
                                     &patch, &patchSize);
    if (rc != QVPATCH_OK)
        throw ToolError("the patch engine could not make the patch (result " + std::to_string(rc) + ")");
    // The engine allocated this buffer, so the bytes are copied into a vector and the original
    // goes back through QVPatchFree, not free or delete.
    const std::vector<uint8_t> bytes(static_cast<uint8_t*>(patch), static_cast<uint8_t*>(patch) + patchSize);
    QVPatchFree(patch);
    WriteBytes(ops[3], bytes);
    if (!IsStandardStream(ops[3]))
        out += "Wrote patch " + ops[3] + ": " + std::to_string(oldBytes.size()) + " -> " +
               std::to_string(newBytes.size()) + " bytes in " + std::to_string(bytes.size()) + " bytes\n";
}

// Gathers the options that describe one core file. Key and file are mandatory; the other texts
// become empty when absent, except the date, which stays optional and is passed on as typed.
ManifestEntryOptions EntryOptions(const Args& args)
{
    ManifestEntryOptions options;
    options.key = args.Required("key");
    options.file = args.Required("file");
    options.uri = args.Option("uri").value_or("");
    options.baseUri = args.Option("base-uri").value_or("");
    // An option given with an empty value counts as missing here. When both are present, both are
    // passed on.
    if (options.uri.empty() && options.baseUri.empty())
        throw UsageError("give the whole file's address with --uri or --base-uri");
    options.name = args.Option("name").value_or("");
    options.type = args.Option("type").value_or("");
    options.version = args.Option("version").value_or("");
    options.date = args.Option("date");
    options.deltas = args.All("delta");
    return options;
}

void CommandManifest(const Args& args, std::string& out)
{
    const auto& ops = args.Operands();
    // Without an operand no branch below matches, and the last one raises the usage error that
    // lists the subcommands.
    const std::string sub = ops.empty() ? "" : ops[0];
    if (sub == "entry") {
        // The subcommand word is itself an operand, so a count of 1 means that nothing may follow
        // "entry".
        args.ExpectOperands(1, "no operand after 'manifest entry'");
        out += MakeManifestEntry(EntryOptions(args)).xml;
    } else if (sub == "write") {
        args.ExpectOperands(2, "'manifest write OUT'");
        // Entries printed earlier by "manifest entry", then the one the options describe.
        std::vector<ManifestEntry> entries;
        // An included entry carries its file's text alone. The report below takes its version and
        // delta count from the entry made in this run, never from an included one.
        for (const auto& file : args.All("include"))
            entries.push_back({ReadText(file), "", 0});
        // With no --include the options must describe a core file, so a missing --key fails inside
        // EntryOptions. With includes and no --key, the manifest holds the included entries only.
        if (args.Option("key") || entries.empty()) {
            entries.push_back(MakeManifestEntry(EntryOptions(args)));
            const auto& entry = entries.back();
            out += "Wrote manifest " + ops[1] + ": core file '" + args.Required("key") + "' version " + entry.version +
                   ", " + std::to_string(entry.deltaCount) + " deltas";
        } else {
            out += "Wrote manifest " + ops[1];
        }
        const auto expiry = args.Option("expires");
        // A duration in --expires counts from the current time, not from --date: "7d" ends seven
        // days from now even if the manifest carries an older date. Without the option no expiry
        // is passed.
        WriteManifest(ops[1], entries, ParseDate(args.Option("date")),
                      expiry ? std::optional(ParseExpiry(*expiry, QVCore::CDateTime::UtcNow())) : std::nullopt);
        out += args.All("include").empty() ? "\n" : ", with " + std::to_string(args.All("include").size()) + " included entry file(s)\n";
        // The report was built up before it was known to be unwanted; it is dropped here so that
        // standard output carries the manifest alone.
        if (IsStandardStream(ops[1]))
            out.clear();
    } else if (sub == "sign") {
        CommandManifestSign(args, out);
    } else if (sub == "check") {
        args.ExpectOperands(2, "'manifest check MANIFEST'");
        const auto report = CheckManifest(InputPath(ops[1]), args.Option("dir").value_or(""));
        // Appended before the throw on purpose: Main still prints out when it catches a ToolError,
        // so the user sees the findings as well as the exit status of 1.
        out += report.text;
        if (report.problems)
            throw ToolError(std::to_string(report.problems) + " problem(s) in manifest '" + ops[1] + "'");
    } else {
        throw UsageError("expected 'manifest entry', 'manifest write', 'manifest sign' or 'manifest check'");
    }
}

void CommandInspect(const Args& args, std::string& out)
{
    args.ExpectOperands(1, "the file to inspect");
    out += Inspect(InputPath(args.Operands()[0]), args.Flag("json"));
}

// The patch engine that this program links is the one the library's patcher loads, unless the
// environment names another.
void PointPatcherAtLinkedEngine()
{
    // dladdr finds the file that the engine's function was loaded from. If the lookup fails or
    // gives no name, the environment is left alone. The final 0 tells setenv not to replace an
    // existing value.
    Dl_info info{};
    if (!std::getenv("QV_PATCH_APPLY_LIBRARY") && ::dladdr(reinterpret_cast<void*>(&QVPatchCreate), &info) &&
        info.dli_fname && *info.dli_fname)
        ::setenv("QV_PATCH_APPLY_LIBRARY", info.dli_fname, 0);
}

} // namespace

void Run(const std::vector<std::string>& argv, std::string& out)
{
    // Names in the first set stand alone and those in the second take a value. Both sets serve all
    // the commands, so a command's new option has to be listed here too.
    static const std::set<std::string> flags = {"help", "force", "json", "intermediate"};
    static const std::set<std::string> options = {"trust", "version", "key", "cert", "date", "opaque", "store",
                                                  "level", "method", "out-dir", "prefix", "salt", "file", "uri",
                                                  "base-uri", "name", "type", "delta", "dir", "include", "expires",
                                                  "format", "threads", "direct", "previous"};
    // "--version" is the program's version alone, and a container's version with a value.
    std::vector<std::string> rest = argv;
    if (rest.size() == 1 && rest[0] == "--version") {
        out += std::string(kVersion) + "\n";
        return;
    }
    if (rest.empty() || rest[0] == "--help" || rest[0] == "-h" || rest[0] == "help") {
        out += kUsage;
        return;
    }
    // Leading global options.
    while (!rest.empty() && (rest[0] == "--trust" || rest[0].rfind("--trust=", 0) == 0)) {
        std::string value;
        if (rest[0] == "--trust") {
            if (rest.size() < 2)
                throw UsageError("option '--trust' needs a value");
            // The value is copied out before the erase, which shifts the remaining arguments down
            // over it.
            value = rest[1];
            rest.erase(rest.begin(), rest.begin() + 2);
        } else {
            // "--trust=" is 8 characters long, so "--trust=a.pem" gives "a.pem". The loop accepts
            // repeats, and since each one overwrites the variable, the last counts.
            value = rest[0].substr(8);
            rest.erase(rest.begin());
        }
        ::setenv("QV_TRUSTED_ROOTS", value.c_str(), 1);
    }
    if (rest.empty())
        throw UsageError("no command given");
    const std::string command = rest[0];
    rest.erase(rest.begin());
    // The command word is already removed, so operand 0 in a command function is the first one
    // after it.
    const Args args(rest, flags, options, {{'h', "help"}});
    // Answered before the dispatch, so "delta --help" prints the help without asking for the
    // operands and options that delta requires.
    if (args.Flag("help")) {
        out += kUsage;
        return;
    }
    // A --trust given after the command is applied later than a leading one and so replaces it.
    if (auto trust = args.Option("trust"))
        ::setenv("QV_TRUSTED_ROOTS", trust->c_str(), 1);
    // Has to run before the dispatch, so that the variable is in place when a command makes the
    // library load its patcher.
    PointPatcherAtLinkedEngine();

    if (command == "pki")
        CommandPki(args, out);
    else if (command == "container")
        CommandContainer(args, out);
    else if (command == "package")
        CommandPackage(args, out);
    else if (command == "delta")
        CommandDelta(args, out);
    else if (command == "chain")
        CommandChain(args, out);
    else if (command == "encode")
        CommandEncode(args, out);
    else if (command == "decode")
        CommandDecode(args, out);
    else if (command == "patch")
        CommandPatch(args, out);
    else if (command == "manifest")
        CommandManifest(args, out);
    else if (command == "inspect")
        CommandInspect(args, out);
    else
        throw UsageError("unknown command '" + command + "'");
}

// Runs the tool and maps the outcome to the exit status. The report is printed only once Run has
// returned, so it cannot mix with data that a command writes to standard output itself.
int Main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out;
    try {
        Run(args, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "qvpack: %s (try 'qvpack --help')\n", e.what());
        return 2;
    } catch (const ToolError& e) {
        // The report gathered so far is still printed, as it may hold the findings of a manifest
        // check or the deltas that a chain finished before it failed.
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fprintf(stderr, "qvpack: %s\n", e.what());
        return 1;
    } catch (const QVCore::CException& e) {
        // Library messages are UTF-16 and may span lines, so they are narrowed and passed through
        // OneLine before printing.
        std::fprintf(stderr, "qvpack: %s\n", OneLine(Narrow(e.GetErrorMessage())).c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvpack: %s\n", OneLine(e.what()).c_str());
        return 1;
    }
}

} // namespace qvpack
