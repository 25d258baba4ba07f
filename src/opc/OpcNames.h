// Names that readers and writers of containers share: relationship types, digest methods, fixed
// part names and content types.
#pragma once

namespace Opc::Names {

// A package without a relationship of this type still opens, but its version is then the default
// CVersion() and not a value read from the core properties.
inline constexpr const char16_t* kCorePropertiesRelationship =
    u"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
// An opening with a signer check needs this type among the package relationships, and
// kSignatureRelationship among those of the origin part; a count of zero is refused for either.
inline constexpr const char16_t* kSignatureOriginRelationship =
    u"http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin";
inline constexpr const char16_t* kSignatureRelationship =
    u"http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/signature";

inline constexpr const char16_t* kSha1DigestMethod = u"http://www.w3.org/2000/09/xmldsig#sha1";
inline constexpr const char16_t* kSha256DigestMethod = u"http://www.w3.org/2001/04/xmlenc#sha256";

// Part names are spelled without a leading slash, as zip entries are named. References in the
// signature manifest put a slash in front of the same name.
inline constexpr const char16_t* kPackageRelationshipsPart = u"_rels/.rels";
inline constexpr const char16_t* kContentTypesPart = u"[Content_Types].xml";
// Holds the digests of the package relationships and of the XML signature. Its exact bytes are
// what kExtendedSignaturePart signs, so one added space already breaks the seal.
inline constexpr const char16_t* kSignatureManifestPart =
    u"package/services/digital-signature/bin-signature/QVSignatureManifest.xml";
inline constexpr const char16_t* kExtendedSignaturePart =
    u"package/services/digital-signature/bin-signature/QVExtendedSignature.bin";
inline constexpr const char16_t* kOriginPart = u"package/services/digital-signature/origin.psdor";
// A folder prefix and not a part: the trailing slash lets a file name be appended directly.
inline constexpr const char16_t* kXmlSignatureFolder = u"package/services/digital-signature/xml-signature/";
inline constexpr const char16_t* kCorePropertiesPart = u"docProps/core.xml";

inline constexpr const char16_t* kOpaqueContentType = u"application/qv.opaque+bin";
inline constexpr const char16_t* kRelationshipsContentType = u"application/vnd.openxmlformats-package.relationships+xml";
inline constexpr const char16_t* kCorePropertiesContentType =
    u"application/vnd.openxmlformats-package.core-properties+xml";
inline constexpr const char16_t* kOriginContentType = u"application/vnd.openxmlformats-package.digital-signature-origin";
inline constexpr const char16_t* kXmlSignatureContentType =
    u"application/vnd.openxmlformats-package.digital-signature-xmlsignature+xml";

// Signed packages.
inline constexpr const char16_t* kPackageContentTypesEntry = u"package/contentTypes.xml";
inline constexpr const char16_t* kPackageManifestEntry = u"package/signature/manifest.xml";
inline constexpr const char16_t* kPackageSignatureEntry = u"package/signature/signature.bin";
inline constexpr const char16_t* kPackagePropertiesEntry = u"package/properties.xml";

} // namespace Opc::Names
