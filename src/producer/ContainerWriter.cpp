/*
 * Builds a signed package in memory and then writes it out as a zip archive. The parts are
 * checked, encoded where opaque and given content types; then come the core properties, the
 * content types and the relationships, and last the XML signature and a manifest signed with the
 * same key. Digests are taken over finished bytes, so the order of these steps is fixed. Stored
 * parts are held by pointer, into the recipe or into one local deque, and the archive is created
 * only after everything has been signed.
 */
#include "producer/ContainerWriter.h"

#include "core/base/Convert.h"
#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/zip/ZipArchive.h"
#include "opc/OpcNames.h"
#include "opc/VersionedContainer.h"
#include "producer/XmlText.h"

#include <qvmanifestsync/core/Exception.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace Producer {

using QVCore::CString;
using QVCore::StringComparison;
using QVCore::ToUtf8;
using namespace QVCore::Security::Cryptography;
namespace Names = Opc::Names;

namespace {

constexpr const char* kXmlDsigNamespace = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kPackageObjectId = "idPackageObject";
constexpr const char* kSignatureId = "idPackageSignature";

using QVCore::IgnoreCaseLess;

// A name that reads back as itself: no escapes, queries, fragments, backslashes, controls,
// blanks or relative segments.
void CheckPartName(const std::u16string& name)
{
    // The empty test comes first because front() and back() need at least one character.
    bool ok = !name.empty() && name.front() != u'/' && name.back() != u'/';
    for (char16_t c : name)
        if (c <= 0x20 || c == 0x7F || c == u'%' || c == u'?' || c == u'#' || c == u'\\' || c == u'[' || c == u']')
            ok = false;
    // Catches what the character test cannot: "a//b" splits into an empty middle segment, and
    // "a/../b" holds a relative one.
    if (ok)
        for (const auto& segment : CString::Split(name, u"/"))
            if (segment.empty() || segment == u"." || segment == u"..")
                ok = false;
    if (!ok)
        throw QVCore::CArgumentException(u"parts", QVCore::Format(u"Part name '%s' is not allowed", name),
                                         QV_THROW_SITE);
}

std::string Base64(const std::vector<uint8_t>& bytes)
{
    return QVCore::CConvert::ToBase64Narrow(bytes.data(), bytes.size());
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The text after the last dot of the last segment, in its own letter case: "docs/x.tar.gz" gives
// "gz". In "a.b/c" the dot at 1 lies before the slash at 3, so the result is empty, as it is for a
// name without a dot.
std::u16string ExtensionOf(const std::u16string& name)
{
    const size_t slash = name.rfind(u'/');
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash))
        return {};
    return name.substr(dot + 1);
}

std::vector<uint8_t> RandomSalt()
{
    std::random_device device;
    std::vector<uint8_t> salt(8);
    for (auto& b : salt)
        b = static_cast<uint8_t>(device());
    return salt;
}

// A part as it will be stored. The bytes are borrowed, so what they point to must outlive both the
// digests and the closing of the archive.
struct StoredPart {
    std::u16string name;
    const std::vector<uint8_t>* bytes;
    std::u16string contentType;
    bool compress;
};

// Numbers the relationships rId1, rId2 and so on in the order given. Targets come without a
// leading slash and get one here, which makes them absolute within the package rather than
// relative to the source part.
std::string RelationshipsXml(const std::vector<std::pair<std::u16string, std::u16string>>& typeAndTarget)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    int id = 1;
    for (const auto& [type, target] : typeAndTarget)
        xml += "<Relationship Id=\"rId" + std::to_string(id++) + "\" Type=\"" + detail::XmlEscape(ToUtf8(type)) +
               "\" Target=\"/" + detail::XmlEscape(ToUtf8(target)) + "\"/>";
    return xml + "</Relationships>";
}

std::string DigestMethod()
{
    return std::string("<DigestMethod Algorithm=\"") + ToUtf8(Names::kSha256DigestMethod) + "\"/>";
}

} // namespace

std::u16string XmlSignaturePartName()
{
    return std::u16string(Names::kXmlSignatureFolder) + u"signature.psdsxs";
}

// The refusals for a missing signer or a bad or taken part name are raised before the archive at
// path is created, so they leave whatever is there untouched.
void WriteVersionedContainer(const std::u16string& path, const VersionedContainerSpec& recipe)
{
    if (recipe.signer.key.IsEmpty() || recipe.signer.certificate.IsEmpty())
        throw QVCore::CArgumentException(u"signer", u"A container needs a signing key and certificate", QV_THROW_SITE);

    const std::u16string signaturePart = XmlSignaturePartName();
    const std::u16string originRelationships = u"package/services/digital-signature/_rels/origin.psdor.rels";
    // Serves as a set that ignores letter case; the bool values are not read. The names written by
    // this function go in first, so a caller's part cannot take one of them.
    std::map<std::u16string, bool, IgnoreCaseLess> taken;
    for (const char16_t* fixed : {Names::kContentTypesPart, Names::kPackageRelationshipsPart, Names::kCorePropertiesPart,
                                  Names::kOriginPart, Names::kSignatureManifestPart, Names::kExtendedSignaturePart})
        taken[fixed] = true;
    taken[signaturePart] = true;
    taken[originRelationships] = true;

    // Defaults every container has; parts add their own extensions.
    std::map<std::u16string, std::u16string> defaults = {
        {u"rels", Names::kRelationshipsContentType},  {u"xml", u"application/xml"},
        {u"psdor", Names::kOriginContentType},        {u"psdsxs", Names::kXmlSignatureContentType},
        {u"obf", Names::kOpaqueContentType},
    };
    // The core properties and the signature parts always name their own type, whatever the
    // Defaults of their extensions say.
    std::map<std::u16string, std::u16string> overrides = {
        {Names::kCorePropertiesPart, Names::kCorePropertiesContentType},
        {Names::kOriginPart, Names::kOriginContentType},
        {originRelationships, Names::kRelationshipsContentType},
        {signaturePart, Names::kXmlSignatureContentType},
        {Names::kSignatureManifestPart, u"application/xml"},
        {Names::kExtendedSignaturePart, u"application/octet-stream"},
    };
    // The library types a part by its extension's Default, so an extension whose parts are not all
    // opaque keeps a plain Default and its opaque parts carry Overrides: a plain part is then never
    // read as encoded data. The extended signature counts as a plain part of "bin".
    std::map<std::u16string, bool> allOpaque = {{u"bin", false}};
    // This pass must see every part before the main loop below, since one plain part late in the
    // list changes how earlier opaque parts are typed. An extension starts as true and each part
    // is ANDed in: an opaque and then a plain "dat" part give true, then false. Extensions with a
    // fixed Default are left out.
    for (const ContainerPart& part : recipe.parts) {
        const std::u16string extension = ExtensionOf(part.name);
        if (!extension.empty() && !defaults.count(extension))
            allOpaque.emplace(extension, true).first->second &= part.opaque;
    }

    // A deque keeps the addresses of its elements: the zip archive borrows them until Close.
    std::deque<std::vector<uint8_t>> owned;
    std::vector<StoredPart> parts;
    std::optional<Opc::CVersionedContainer> previous;
    std::set<std::u16string> previousNames;
    if (!recipe.previous.empty()) {
        previous.emplace(recipe.previous, nullptr, true);
        for (auto& name : previous->GetPartNames())
            previousNames.insert(std::move(name));
    }
    // The encoded bytes of the previous container's opaque part of this name, when they hold this
    // content and a salt was not asked for.
    auto kept = [&](const ContainerPart& part) -> std::optional<std::vector<uint8_t>> {
        // The order of the tests matters: the name is known to exist in the previous container
        // before its type and bytes are asked for. The names must match exactly, letter case
        // included. The last test compares decoded content, not stored bytes.
        if (!previous || !part.salt.empty() || !previousNames.count(part.name) ||
            previous->GetContentType(part.name) != Names::kOpaqueContentType ||
            previous->GetPartBytes(part.name, true) != part.bytes)
            return std::nullopt;
        // The COpc qualifier picks the base class's reader instead of CVersionedContainer's own,
        // so the bytes come back still encoded and can be stored again unchanged.
        return previous->COpc::GetPartBytes(part.name, false);
    };
    for (const ContainerPart& part : recipe.parts) {
        CheckPartName(part.name);
        // emplace reports false both for a reserved name and for a second part of the same name,
        // so one test covers the two cases.
        if (!taken.emplace(part.name, true).second)
            throw QVCore::CArgumentException(
                u"parts", QVCore::Format(u"Part name '%s' is taken (letter case is ignored)", part.name), QV_THROW_SITE);
        // Points into the recipe itself, not at a copy; this holds because the loop variable is a
        // reference and the recipe outlives the function.
        StoredPart stored{part.name, &part.bytes, part.contentType, part.compress};
        if (part.opaque) {
            if (auto encoded = kept(part))
                owned.push_back(std::move(*encoded));
            else
                owned.push_back(
                    Opc::EncodeOpaque(part.bytes, recipe.version, part.salt.empty() ? RandomSalt() : part.salt));
            // From here on the part stands for its encoded bytes, so the digests and the archive
            // entry agree. A content type that the caller gave for an opaque part is dropped.
            stored.bytes = &owned.back();
            stored.contentType = Names::kOpaqueContentType;
        }
        const std::u16string extension = ExtensionOf(part.name);
        // A name without an extension can match no Default, so its type has to be an Override.
        if (extension.empty()) {
            if (stored.contentType.empty())
                stored.contentType = u"application/octet-stream";
            overrides[part.name] = stored.contentType;
        } else {
            const auto found = defaults.find(extension);
            // An untyped part takes the Default known at this point, which an earlier part may
            // have added: after a "dat" part typed text/plain, an untyped "dat" part is text/plain
            // too. An opaque Default is passed over, so an untyped plain "obf" part becomes
            // application/octet-stream.
            if (stored.contentType.empty())
                stored.contentType = found != defaults.end() && found->second != Names::kOpaqueContentType
                                         ? found->second
                                         : std::u16string(u"application/octet-stream");
            // The first part that qualifies sets the Default for its extension. An opaque part
            // qualifies only when all parts of that extension are opaque; otherwise it waits for
            // its Override in the loop below.
            if (found == defaults.end() && (!part.opaque || allOpaque.at(extension)))
                defaults.emplace(extension, stored.contentType);
        }
        parts.push_back(stored);
    }
    // Runs once the Defaults are final, because a Default may have been added after a part was
    // typed. A part gets an Override when its extension has no Default or one that differs from
    // its own type.
    for (const StoredPart& part : parts) {
        const auto found = defaults.find(ExtensionOf(part.name));
        if (found == defaults.end() || found->second != part.contentType)
            overrides[part.name] = part.contentType;
    }

    const std::string created = ToUtf8(recipe.created.ToString(u"O"));
    const std::string core =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + created + "</dcterms:created>"
        "<cp:version>" + ToUtf8(recipe.version.ToString()) + "</cp:version></cp:coreProperties>";
    owned.push_back(Bytes(core));
    // Inserting shifts the vector's elements but not the bytes they point to. Both this part and
    // the origin part must be in the list before the manifest is built, or the XML signature would
    // not cover them.
    parts.insert(parts.begin(), StoredPart{Names::kCorePropertiesPart, &owned.back(), Names::kCorePropertiesContentType, true});
    // The origin part has no content; it exists to carry the relationship that leads to the
    // signature.
    owned.push_back({});
    parts.push_back(StoredPart{Names::kOriginPart, &owned.back(), Names::kOriginContentType, true});

    std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    // Both maps iterate in key order, so the order of the caller's parts does not decide the order
    // of these elements.
    for (const auto& [extension, type] : defaults)
        types += "<Default Extension=\"" + detail::XmlEscape(ToUtf8(extension)) + "\" ContentType=\"" +
                 detail::XmlEscape(ToUtf8(type)) + "\"/>";
    for (const auto& [name, type] : overrides)
        types += "<Override PartName=\"/" + detail::XmlEscape(ToUtf8(name)) + "\" ContentType=\"" +
                 detail::XmlEscape(ToUtf8(type)) + "\"/>";
    types += "</Types>";

    const std::string packageRels = RelationshipsXml({{Names::kCorePropertiesRelationship, Names::kCorePropertiesPart},
                                                      {Names::kSignatureOriginRelationship, Names::kOriginPart}});
    const std::string originRels = RelationshipsXml({{Names::kSignatureRelationship, signaturePart}});

    // The XML signature: SignedInfo references the package object, whose manifest holds one
    // reference per part.
    std::string manifest;
    // The digest is over the stored bytes, which for an opaque part are the encoded ones. The
    // content type is part of the URI, so changing a part's type breaks the signature as well as
    // changing its bytes. Part names cannot hold a question mark, which keeps the query part
    // unambiguous.
    for (const StoredPart& part : parts)
        manifest += "<Reference URI=\"/" + detail::XmlEscape(ToUtf8(part.name)) + "?ContentType=" +
                    detail::XmlEscape(ToUtf8(part.contentType)) + "\">" + DigestMethod() + "<DigestValue>" +
                    Base64(CHashAlgorithm::Sha256(part.bytes->data(), part.bytes->size())) + "</DigestValue></Reference>";
    // The signer's own certificate comes first, then the chain in the order given.
    std::string keyInfo = "<KeyInfo><X509Data><X509Certificate>" + ToUtf8(recipe.signer.certificate.GetBase64()) +
                          "</X509Certificate>";
    for (const auto& certificate : recipe.signer.chain)
        keyInfo += "<X509Certificate>" + ToUtf8(certificate.GetBase64()) + "</X509Certificate>";
    keyInfo += "</X509Data></KeyInfo>";
    // The DigestValue in SignedInfo and the SignatureValue start empty and are filled below. The
    // signing time keeps the first 19 characters of the date: "2024-05-01T12:30:45.0000000Z" is
    // cut to "2024-05-01T12:30:45", and a "Z" is added to match the declared format.
    std::string signature =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature xmlns=\"") + kXmlDsigNamespace +
        "\" Id=\"" + kSignatureId + "\"><SignedInfo>"
        "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
        "<Reference URI=\"#" + kPackageObjectId + "\" Type=\"http://www.w3.org/2000/09/xmldsig#Object\">" +
        DigestMethod() + "<DigestValue></DigestValue></Reference></SignedInfo><SignatureValue></SignatureValue>" +
        keyInfo + "<Object Id=\"" + kPackageObjectId + "\"><Manifest>" + manifest +
        "</Manifest><SignatureProperties><SignatureProperty Id=\"idSignatureTime\" Target=\"#" + kSignatureId +
        "\"><mdssi:SignatureTime xmlns:mdssi=\"http://schemas.openxmlformats.org/package/2006/digital-signature\">"
        "<mdssi:Format>YYYY-MM-DDThh:mm:ssTZD</mdssi:Format><mdssi:Value>" + created.substr(0, 19) +
        "Z</mdssi:Value></mdssi:SignatureTime></SignatureProperty></SignatureProperties></Object></Signature>";
    // The steps run from the inside out: the Object is digested, the digest goes into SignedInfo,
    // and SignedInfo is then signed. Filling the two values leaves the Object as it was digested,
    // since both lie outside it. The manifest's digests are already set, so SignedInfo's is the
    // only empty DigestValue.
    const std::string object = detail::CanonicalizeElement(signature, "Object");
    signature = detail::FillElement(signature, "DigestValue",
                                    Base64(CHashAlgorithm::Sha256(object.data(), object.size())));
    // Has to follow the filling of the digest, because the signature must cover SignedInfo with
    // its final DigestValue.
    const std::string signedInfo = detail::CanonicalizeElement(signature, "SignedInfo");
    signature = detail::FillElement(
        signature, "SignatureValue",
        Base64(SignData(recipe.signer.key, SignatureHashAlgorithm::Sha256,
                        reinterpret_cast<const uint8_t*>(signedInfo.data()), signedInfo.size())));

    owned.push_back(Bytes(types));
    const auto* typesBytes = &owned.back();
    owned.push_back(Bytes(packageRels));
    const auto* packageRelsBytes = &owned.back();
    owned.push_back(Bytes(originRels));
    const auto* originRelsBytes = &owned.back();
    // The text must be complete by now: these bytes are digested for the signature manifest and
    // written to the archive.
    owned.push_back(Bytes(signature));
    const auto* signatureBytes = &owned.back();

    // The signature manifest proves what the XML signature does not cover by a plain digest.
    std::string signatureManifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<signatureManifest>";
    // The XML signature part cannot hold a digest of itself, so its digest, SignatureValue
    // included, is recorded here. The three other entries are absent from the XML signature's
    // manifest too.
    for (const auto& [name, bytes] : std::vector<std::pair<std::u16string, const std::vector<uint8_t>*>>{
             {Names::kContentTypesPart, typesBytes},
             {Names::kPackageRelationshipsPart, packageRelsBytes},
             {originRelationships, originRelsBytes},
             {signaturePart, signatureBytes}})
        signatureManifest += "<reference uri=\"/" + detail::XmlEscape(ToUtf8(name)) + "\" digest=\"" +
                             Base64(CHashAlgorithm::Sha256(bytes->data(), bytes->size())) + "\" digestAlgorithm=\"" +
                             ToUtf8(Names::kSha256DigestMethod) + "\"/>";
    signatureManifest += "</signatureManifest>";
    owned.push_back(Bytes(signatureManifest));
    const auto* manifestBytes = &owned.back();
    // Signs the manifest's bytes exactly as they are stored, without canonicalization, so even a
    // change of whitespace would break this signature.
    owned.push_back(SignData(recipe.signer.key, SignatureHashAlgorithm::Sha256, manifestBytes->data(), manifestBytes->size()));
    const auto* extendedBytes = &owned.back();

    QVCore::IO::Compression::CZipArchive zip(path, QVCore::IO::Compression::ZipArchiveMode::Create);
    // The entries carry the container's date, so that the same recipe always makes the same file.
    zip.SetEntryTime((recipe.created.Ticks() - QVCore::CDateTime::UnixEpochTicks) / QVCore::CDateTime::TicksPerSecond);
    // The archive gets a pointer and a size, not the vector itself, so no buffer may be changed or
    // freed between this call and Close.
    auto add = [&zip](const std::u16string& name, const std::vector<uint8_t>& bytes, bool compress) {
        zip.AddEntryBorrowed(name, bytes.data(), bytes.size(), compress);
    };
    add(Names::kContentTypesPart, *typesBytes, true);
    add(Names::kPackageRelationshipsPart, *packageRelsBytes, true);
    // Includes the core properties at the front and the origin part at the end, so neither is
    // added separately.
    for (const StoredPart& part : parts)
        add(part.name, *part.bytes, part.compress);
    add(originRelationships, *originRelsBytes, true);
    add(signaturePart, *signatureBytes, true);
    add(Names::kSignatureManifestPart, *manifestBytes, true);
    // Stored without compression, as signature bytes hardly shrink.
    add(Names::kExtendedSignaturePart, *extendedBytes, false);
    zip.Close();
}

} // namespace Producer
