/*
 * Tells what kind of file a path holds and reports its contents as text or as one JSON object.
 * DetectKind decides by the leading bytes and, for a zip, by the names of its entries; Inspect
 * then hands the path to the one reporter for that kind, which opens the file again by itself. The
 * reporters rely on that decision and do not check the leading bytes for themselves again, so they
 * must be reached through Inspect. The JSON writer is sequential, so the order of calls in a
 * reporter is the order of the output, and each Begin needs its End.
 */
#include "qvpack/Inspect.h"

#include "qvpack/PackSupport.h"
#include "qvsync/Cli.h"

#include "core/base/Convert.h"
#include "core/io/Stream.h"
#include "core/zip/ZipArchive.h"
#include "encoded/Encoding.h"
#include "opc/SignedVersionedContainer.h"
#include "opc/VersionedContainer.h"

#include <qvmanifestsync/CoreFileDesc.h>
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace qvpack {

using qvtool::Json;
using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::Widen;
using QVCore::Security::Cryptography::CX509Certificate;

namespace {

// Returns at most count bytes. A shorter file gives a shorter string and an empty file an empty
// one, so callers can compare prefixes without asking for the size first.
std::string Head(const std::string& path, size_t count)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ToolError("cannot open '" + path + "'");
    std::string head(count, '\0');
    in.read(head.data(), static_cast<std::streamsize>(count));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

bool HasEntry(const QVCore::IO::Compression::CZipArchive& zip, const char16_t* name)
{
    return zip.GetEntry(name).has_value();
}

std::string S(const std::u16string& s)
{
    return Narrow(s);
}

std::string V(const QVCore::CVersion& v)
{
    return Narrow(v.ToString());
}

std::string D(const QVCore::CDateTime& d)
{
    return Narrow(d.ToString());
}

// Little-endian fields of a patch file, read only inside the bytes.
struct PatchReader {
    // Only a reference: the vector must outlive the reader.
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    // Reads width bytes, lowest first, and moves on. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    // The width may be 8 at most, as the result has 64 bits.
    uint64_t Take(size_t width)
    {
        // Since at never passes the size, the subtraction cannot wrap, whereas at + width compared
        // with the size could. The reader must therefore start inside the bytes.
        if (bytes.size() - at < width)
            throw ToolError("the patch ends at byte " + std::to_string(bytes.size()) + " inside a header");
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i)
            v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
        at += width;
        return v;
    }
};

// Walks the entries one after another: a 40-byte entry header (three 8-byte fields, two of 4, one
// of 8), then the payload, which is skipped and not decoded. The count comes from the file but
// reserves no memory; if it is too high, the reader throws once the bytes run out.
std::string InspectPatch(const std::string& path, bool json)
{
    const auto bytes = ReadBytes(path);
    // Starts behind the 8-byte mark that DetectKind has matched, which also means that the file
    // had at least 8 bytes.
    PatchReader r{bytes, 8};
    const uint64_t count = r.Take(4);
    r.Take(4);
    Json j;
    std::string text = "Patch " + path + " (QVPATCH1), " + std::to_string(count) + " entr" + (count == 1 ? "y" : "ies") + "\n";
    j.BeginObject().Field("kind", "patch").Field("path", path).Key("entries").BeginArray();
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t oldSize = r.Take(8), newSize = r.Take(8), oldHash = r.Take(8);
        const uint64_t method = r.Take(4);
        r.Take(4);
        const uint64_t payload = r.Take(8);
        // Checked before the position moves. The payload size is a full 64-bit value from the
        // file, so adding it first could wrap and send the reader backwards.
        if (bytes.size() - r.at < payload)
            throw ToolError("entry " + std::to_string(i) + " announces " + std::to_string(payload) +
                            " payload bytes; the patch holds " + std::to_string(bytes.size() - r.at));
        r.at += static_cast<size_t>(payload);
        // Sixteen hex digits and the final NUL. Leading zeros are kept, so hashes have one width.
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(oldHash));
        const std::string methodName = method == 1   ? "zstd-prefix"
                                       : method == 2 ? "suffix-diff"
                                                     : "unknown(" + std::to_string(method) + ")";
        text += "  entry " + std::to_string(i) + ": " + std::to_string(oldSize) + " -> " + std::to_string(newSize) +
                " bytes, old XXH3-64 " + hash + ", method " + methodName + ", payload " + std::to_string(payload) + " bytes\n";
        j.BeginObject().Field("oldSize", oldSize).Field("newSize", newSize).Field("oldHash", hash)
            .Field("method", methodName).Field("payloadSize", payload).EndObject();
    }
    // The text mentions trailing bytes only if there are some; the JSON has the field in either
    // case, with 0 for none.
    if (r.at != bytes.size())
        text += "  " + std::to_string(bytes.size() - r.at) + " bytes after the last entry\n";
    j.EndArray().Field("trailingBytes", static_cast<uint64_t>(bytes.size() - r.at)).EndObject();
    return json ? j.Text() + "\n" : text;
}

// The version is read outside the try block, so an exception there ends the inspection. A
// CException while decoding the content only becomes part of the report, and version and size are
// still shown.
std::string InspectEncoded(const std::string& path, bool json)
{
    QVCore::CVersion version;
    crypto::GetEncodedFileVersion(Widen(path), version);
    // DetectKind lets just two marks through to here, so whatever is not QVBHDR01 is the legacy
    // form.
    const bool legacy = Head(path, 8) != "QVBHDR01";
    std::string content;
    // -1 means that the content was not decoded. 0 cannot serve for that, since content may be
    // empty.
    int64_t length = -1;
    try {
        auto file = std::make_shared<QVCore::IO::CFileStream>(Widen(path), QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read);
        length = static_cast<int64_t>(crypto::DecodeAndExpand(file)->ReadToEnd().size());
    } catch (const QVCore::CException& e) {
        content = OneLine(Narrow(e.GetErrorMessage()));
    }
    Json j;
    j.BeginObject().Field("kind", "encoded").Field("path", path).Field("form", legacy ? "legacy" : "QVBHDR01")
        .Field("version", V(version)).Field("size", FileSize(path));
    // The JSON holds either contentSize or error, never both, so a consumer can tell the outcome
    // by the key.
    if (length >= 0)
        j.Field("contentSize", length);
    else
        j.Field("error", content);
    j.EndObject();
    if (json)
        return j.Text() + "\n";
    return "Encoded data " + path + " (" + (legacy ? "legacy form" : "QVBHDR01") + "): version " + V(version) + ", " +
           std::to_string(FileSize(path)) + " bytes" +
           (length >= 0 ? ", " + std::to_string(length) + " bytes of content\n" : "; content not decoded: " + content + "\n");
}

// What the certificate callbacks leave behind for the report. An empty certificate stands for no
// signer, and trusted then has no meaning.
struct Signer {
    CX509Certificate certificate;
    bool trusted = false;
};

// Writes the key in either case, with null for no signer, so the object keeps its shape. The
// caller must have an object open.
void SignerJson(Json& j, const Signer& s)
{
    j.Key("signer");
    if (s.certificate.IsEmpty()) {
        j.Null();
        return;
    }
    j.BeginObject().Field("subject", S(s.certificate.GetSubject())).Field("issuer", S(s.certificate.GetIssuer()))
        .Field("notAfter", D(s.certificate.GetNotAfter())).Field("trusted", s.trusted).EndObject();
}

std::string SignerText(const Signer& s)
{
    if (s.certificate.IsEmpty())
        return "  signer: none\n";
    return "  signer: " + S(s.certificate.GetSubject()) + "\n          issued by " + S(s.certificate.GetIssuer()) +
           ", valid until " + D(s.certificate.GetNotAfter()) + "\n          " +
           (s.trusted ? "chains to a trust anchor of QV_TRUSTED_ROOTS" : "does NOT chain to a trust anchor (QV_TRUSTED_ROOTS)") + "\n";
}

// Every option other than NotCompressed is reported as deflated.
const char* Compression(fileSynchronization::CompressionOption option)
{
    return option == fileSynchronization::CompressionOption::NotCompressed ? "stored" : "deflated";
}

std::string InspectContainer(const std::string& path, bool json)
{
    Signer signer;
    // The callback fills signer by reference, so signer is declared first and read only after the
    // constructor has returned.
    Opc::CVersionedContainer container(
        Widen(path),
        [&](const CX509Certificate& certificate, const Opc::CertificateList& intermediates) {
            signer.certificate = certificate;
            // The result of the chain test is recorded, not returned: the callback returns true
            // either way, so that a container whose signer has no known root can still be
            // inspected.
            signer.trusted = Opc::CanBuildCertificateChain(certificate, intermediates);
            return true;
        },
        true);
    Json j;
    j.BeginObject().Field("kind", "container").Field("path", path).Field("version", V(container.GetContainerVersion()))
        .Field("created", D(container.GetContainerDate())).Field("signatureValid", true);
    SignerJson(j, signer);
    std::string text = "Versioned container " + path + "\n  version " + V(container.GetContainerVersion()) +
                       ", created " + D(container.GetContainerDate()) + "\n  signature and part digests: valid\n" +
                       SignerText(signer);
    std::vector<uint8_t> changeManifest;
    j.Key("parts").BeginArray();
    text += "  parts:\n";
    for (const auto& name : container.GetPartNames()) {
        // The part's own type: its Override (written with a leading '/'), else its extension's Default.
        const auto type = container.GetContentType(u"/" + name);
        // The qualified name picks the base class's GetPartBytes even if the derived class has its
        // own.
        auto bytes = container.COpc::GetPartBytes(name, false);
        // The length test comes first because memcmp would otherwise read past a short part. A
        // part with the mark is replaced by its decoded bytes, so the size reported below is the
        // decoded one.
        if (bytes.size() >= 8 && std::memcmp(bytes.data(), "QVBHDR01", 8) == 0)
            bytes = Opc::DecodeOpaque(bytes);
        // Kept for after the loop: the change set is a separate key and cannot be written while
        // the parts array is open.
        if (name == u"patchDeltaManifest.obf")
            changeManifest = bytes;
        j.BeginObject().Field("name", S(name)).Field("contentType", S(type)).Field("size", static_cast<uint64_t>(bytes.size()))
            .Field("signed", container.IsSignedPart(name)).EndObject();
        text += "    " + S(name) + "  " + std::to_string(bytes.size()) + " bytes  " + S(type) +
                (container.IsSignedPart(name) ? "" : "  (no digest)") + "\n";
    }
    j.EndArray();
    // A container without this part, or with an empty one, gets no changeSet key at all.
    if (!changeManifest.empty()) {
        fileSynchronization::CPatchDeltaManifestParser set(changeManifest);
        text += "  change set from " + V(set.GetFromVersion()) + " to " + V(set.GetToVersion()) + " (format " +
                std::to_string(set.GetFormatVersion()) + "):\n";
        j.Key("changeSet").BeginObject().Field("format", static_cast<uint64_t>(set.GetFormatVersion()))
            .Field("fromVersion", V(set.GetFromVersion())).Field("toVersion", V(set.GetToVersion()));
        j.Key("deletes").BeginArray();
        for (const auto& d : set.GetDeletePartDescriptors()) {
            j.String(S(d->GetPackagePartName()));
            text += "    delete " + S(d->GetPackagePartName()) + "\n";
        }
        j.EndArray().Key("adds").BeginArray();
        for (const auto& a : set.GetNewPartDescriptors()) {
            j.BeginObject().Field("part", S(a->GetNewPartName())).Field("content", S(a->GetNewContentPartName()))
                .Field("compression", Compression(a->GetCompressionOption())).EndObject();
            text += "    add    " + S(a->GetNewPartName()) + " from " + S(a->GetNewContentPartName()) + "\n";
        }
        j.EndArray().Key("renames").BeginArray();
        for (const auto& r : set.GetRenamePartDescriptors()) {
            j.BeginObject().Field("from", S(r->GetFromPartName())).Field("to", S(r->GetToPartName()))
                .Field("compression", Compression(r->GetCompressionOption())).EndObject();
            text += "    rename " + S(r->GetFromPartName()) + " -> " + S(r->GetToPartName()) + "\n";
        }
        j.EndArray().Key("patches").BeginArray();
        for (const auto& p : set.GetPatchDeltaDescriptors()) {
            j.BeginObject().Field("part", S(p->GetPackagePartName())).Field("patch", S(p->GetPatchContentPartName()))
                .Field("salt", S(p->GetBase64Salt())).Field("compression", Compression(p->GetCompressionOption()));
            std::string from;
            // A missing reference list and an empty one are told apart. Missing: no key and no
            // text. Empty: [] and "from nothing". With the names a and b the text becomes " from a
            // b".
            if (p->HasReferencePartNames()) {
                j.Key("references").BeginArray();
                for (const auto& reference : p->GetReferencePartNames()) {
                    j.String(S(reference));
                    from += " " + S(reference);
                }
                j.EndArray();
                from = " from" + (from.empty() ? std::string(" nothing") : from);
            }
            j.EndObject();
            // A patch entry with no content part carries no patch bytes to name, so just the salt
            // is reported as new.
            text += "    patch  " + S(p->GetPackagePartName()) +
                    (p->GetPatchContentPartName().empty() ? " (new salt only)" : " with " + S(p->GetPatchContentPartName())) +
                    from + "\n";
        }
        j.EndArray().EndObject();
    }
    j.EndObject();
    return json ? j.Text() + "\n" : text;
}

std::string InspectPackage(const std::string& path, bool json)
{
    Signer signer;
    // The first certificate is taken as the signer, and the whole list is offered for building its
    // chain. An empty list leaves signer empty, which is reported as no signer. As with
    // containers, a failed chain test does not stop the inspection.
    Packaging::CSignedVersionedContainer package(Widen(path), [&](const std::vector<CX509Certificate>& certificates) {
        if (!certificates.empty()) {
            signer.certificate = certificates.front();
            signer.trusted = Opc::CanBuildCertificateChain(certificates.front(), certificates);
        }
        return true;
    });
    const auto& properties = package.GetPackageProperties();
    Json j;
    j.BeginObject().Field("kind", "package").Field("path", path).Field("version", V(properties.version))
        .Field("created", D(properties.createdOn)).Field("signatureValid", true);
    SignerJson(j, signer);
    std::string text = "Signed package " + path + "\n  version " + V(properties.version) + ", created " +
                       D(properties.createdOn) + "\n  signature and entry digests: valid\n" + SignerText(signer) + "  entries:\n";
    j.Key("entries").BeginArray();
    // The list follows the signature manifest, not the zip directory. A name without a content
    // type gets an empty string in the JSON and nothing in the text.
    for (const auto& [name, digest] : package.GetSignatureManifest().entries) {
        const auto type = package.GetContentTypes().types.find(name);
        const std::string contentType = type == package.GetContentTypes().types.end() ? "" : S(type->second);
        j.BeginObject().Field("name", S(name)).Field("contentType", contentType)
            .Field("sha256", Hex(digest)).EndObject();
        text += "    " + S(name) + (contentType.empty() ? "" : "  " + contentType) + "\n";
    }
    j.EndArray().EndObject();
    return json ? j.Text() + "\n" : text;
}

std::string InspectManifest(const std::string& path, bool json)
{
    const fileSynchronization::CDownloadManifest manifest(Widen(path));
    auto keys = manifest.GetCoreFileLookupKeys();
    // Sorted so that the report does not depend on the order in which the manifest hands out its
    // keys.
    std::sort(keys.begin(), keys.end());
    Json j;
    j.BeginObject().Field("kind", "manifest").Field("path", path).Field("schemaVersion", V(manifest.GetSchemaVersion()))
        .Field("timestamp", D(manifest.GetTimestamp()));
    const auto& expires = manifest.GetExpires();
    // No expiry is an explicit null in the JSON, while the text leaves the words out.
    if (expires)
        j.Field("expires", D(*expires));
    else
        j.Key("expires").Null();
    j.Key("files").BeginArray();
    std::string text = "Download manifest " + path + "\n  schema " + V(manifest.GetSchemaVersion()) + ", timestamp " +
                       D(manifest.GetTimestamp()) + (expires ? ", expires " + D(*expires) : std::string()) + "\n";
    for (const auto& key : keys) {
        const auto& f = manifest.GetCoreFileDescriptor(key);
        const std::string type = Narrow(fileSynchronization::FileTypeExt::ToString(f.GetType()));
        j.BeginObject().Field("key", S(key)).Field("name", S(f.GetName())).Field("type", type)
            .Field("version", V(f.GetVersion())).Field("size", f.GetSize()).Field("downloadUri", S(f.GetDownloadUri().ToString()))
            .Key("deltas").BeginArray();
        text += "  file '" + S(key) + "': " + S(f.GetName()) + ", " + type + ", version " + V(f.GetVersion()) + ", " +
                std::to_string(f.GetSize()) + " bytes\n    " + S(f.GetDownloadUri().ToString()) + "\n";
        // The deltas are written inside their file's object, so its array and object are closed
        // only after this loop.
        for (const auto& d : f.GetDeltas()) {
            j.BeginObject().Field("fromVersion", V(d.FromVersion)).Field("toVersion", V(d.ToVersion)).Field("size", d.Size)
                .Field("downloadUri", S(d.DownloadUri.ToString())).EndObject();
            text += "    delta " + V(d.FromVersion) + " -> " + V(d.ToVersion) + ", " + std::to_string(d.Size) + " bytes  " +
                    S(d.DownloadUri.ToString()) + "\n";
        }
        j.EndArray().EndObject();
    }
    j.EndArray().EndObject();
    return json ? j.Text() + "\n" : text;
}

} // namespace

// Tests the fixed marks first, as they need only the head. A head shorter than a mark simply
// compares unequal, so short and empty files fall through to Other.
FileKind DetectKind(const std::string& path)
{
    const std::string head = Head(path, 64);
    if (head.compare(0, 8, "QVPATCH1") == 0)
        return FileKind::Patch;
    if (head.compare(0, 8, "QVBHDR01") == 0 || head.compare(0, 8, "TRVXFM07") == 0)
        return FileKind::Encoded;
    if (head.compare(0, 4, std::string("PK\x03\x04", 4)) == 0) {
        // Opened only once the head looks like a zip; an exception from opening it reaches the
        // caller. The container test comes first, so a zip with both entries counts as a
        // container.
        const QVCore::IO::Compression::CZipArchive zip(Widen(path), QVCore::IO::Compression::ZipArchiveMode::Read);
        if (HasEntry(zip, u"[Content_Types].xml"))
            return FileKind::Container;
        if (HasEntry(zip, u"package/signature/manifest.xml"))
            return FileKind::Package;
        return FileKind::Zip;
    }
    // The argument is a set of bytes, not a prefix: blanks and the three bytes of a UTF-8 byte
    // order mark are skipped in whatever order they come. If all 64 bytes are of that set, the
    // result is npos and the file is Other. A '<' is enough for Manifest here; whether it parses
    // shows later.
    const auto first = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    if (first != std::string::npos && head[first] == '<')
        return FileKind::Manifest;
    return FileKind::Other;
}

// Patches, manifests and plain zips have no name of their own here. They take the default branch,
// fail the MZ test and come out as "Unknown".
std::string DetectedFileType(const std::string& path)
{
    switch (DetectKind(path)) {
    case FileKind::Container: return "VersionedContainer";
    case FileKind::Package: return "SignedPackage";
    case FileKind::Encoded: return "CompressedXml";
    default: break;
    }
    return Head(path, 2) == "MZ" ? "Binary" : "Unknown";
}

// Every kind returns a report or throws ToolError. Other leaves the switch for the throw at the
// end, so no path runs off the function without a value.
std::string Inspect(const std::string& path, bool json)
{
    switch (DetectKind(path)) {
    case FileKind::Patch: return InspectPatch(path, json);
    case FileKind::Encoded: return InspectEncoded(path, json);
    case FileKind::Container: return InspectContainer(path, json);
    case FileKind::Package: return InspectPackage(path, json);
    case FileKind::Manifest: return InspectManifest(path, json);
    case FileKind::Zip: throw ToolError("'" + path + "' is a zip archive, but neither a container nor a signed package");
    case FileKind::Other: break;
    }
    throw ToolError("'" + path + "' is none of the files qvpack knows (container, delta, package, encoded data, patch, manifest)");
}

} // namespace qvpack
