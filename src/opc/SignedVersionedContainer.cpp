/*
 * Opens a zip package, parses its XML documents into plain structs and checks the archive against
 * the signed manifest, all while the object is being constructed. The Read functions run first and
 * throw on a malformed document. Validate then combines the parsed manifest with the raw bytes of
 * the same archive, so it depends on the manifest having been read. Its failed checks either throw
 * or return false, and the constructor turns false into one general exception. Afterwards the
 * public class just hands out references to the parsed structs.
 */
#include "opc/SignedVersionedContainer.h"

#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/diag/LibraryTrace.h"
#include "core/x509/X509Chain.h"
#include "core/xml/XmlReader.h"
#include "core/zip/ZipArchive.h"
#include "opc/Opc.h"
#include "opc/OpcNames.h"

namespace Packaging {

using Opc::CContainerException;
using QVCore::CString;
using QVCore::Format;
using QVCore::StringComparison;
using QVCore::Diagnostics::TraceEventType;
using QVCore::IO::Compression::CZipArchive;
using QVCore::IO::Compression::ZipArchiveMode;
using QVCore::Security::Cryptography::CX509Certificate;
using QVXml::CXmlReader;
using QVXml::XmlNodeType;
namespace Names = Opc::Names;

namespace {

// The document's stream, or "Part '%s' does not exist".
std::shared_ptr<QVCore::IO::CStream> OpenDocument(const CZipArchive& archive, const std::u16string& name)
{
    const auto entry = archive.GetEntry(name);
    if (!entry)
        throw CContainerException(Format(u"Part '%s' does not exist", name), QV_THROW_SITE);
    return std::shared_ptr<QVCore::IO::CStream>(entry->Open());
}

// The root search with the outcomes of these documents: no node at all is invalidText; another
// node, or another root name, is "Unexpected document element".
void FindDocumentRoot(CXmlReader& reader, std::u16string_view rootName, const char16_t* invalidText)
{
    if (!QVXml::TryFindRootElement(reader)) {
        if (reader.GetNodeType() == XmlNodeType::None)
            throw CContainerException(invalidText, QV_THROW_SITE);
        throw CContainerException(u"Unexpected document element", QV_THROW_SITE);
    }
    if (!reader.IsLocalName(rootName))
        throw CContainerException(u"Unexpected document element", QV_THROW_SITE);
}

} // namespace

// Walks the nodes up to the closing root tag and collects name and type pairs, skipping nodes of
// other kinds or names. Running out of nodes before that tag counts as a broken document, not as a
// short list.
CContentTypes CContentTypes::Read(const CZipArchive& archive)
{
    CXmlReader reader(OpenDocument(archive, Names::kPackageContentTypesEntry));
    FindDocumentRoot(reader, u"contentTypes", u"Invalid content types document");
    CContentTypes result;
    for (;;) {
        const XmlNodeType type = reader.Read();
        if (type == XmlNodeType::None)
            throw CContainerException(u"Invalid document format", QV_THROW_SITE);
        if (type == XmlNodeType::EndElement && reader.IsLocalName(u"contentTypes"))
            break;
        if (type == XmlNodeType::Element && reader.IsLocalName(u"entry")) {
            auto name = reader.GetAttributeAs<std::u16string>(u"name");
            auto contentType = reader.GetAttributeAs<std::u16string>(u"contentType");
            reader.MoveToElement();
            // emplace keeps the first value when a name comes again, and the map ignores letter
            // case: after "a.txt", an entry "A.TXT" changes nothing.
            result.types.emplace(std::move(name), std::move(contentType));
        }
    }
    return result;
}

// Yields the signed digests and the certificates. The certificates keep their document order, and
// Validate relies on that: it takes the first one as the signer.
CSignatureManifest CSignatureManifest::Read(const CZipArchive& archive)
{
    CXmlReader reader(OpenDocument(archive, Names::kPackageManifestEntry));
    FindDocumentRoot(reader, u"signatureManifest", u"Invalid manifest document");
    // The attribute name is spelled the way the packages carry it. With the usual spelling here,
    // existing packages would fail with a missing attribute.
    if (reader.GetAttributeAs<std::u16string>(u"hashAlogrithm") != Names::kSha256DigestMethod)
        throw CContainerException(u"Unsupported hash algorithm", QV_THROW_SITE);
    reader.MoveToElement();
    CSignatureManifest result;
    // The first pass looks at the node the reader already stands on, the root element. That
    // matches neither name below, so the loop simply moves on to the first Read.
    for (XmlNodeType type = reader.GetNodeType();; type = reader.Read()) {
        if (type == XmlNodeType::None)
            throw CContainerException(u"Invalid document format", QV_THROW_SITE);
        if (type == XmlNodeType::EndElement && reader.IsLocalName(u"signatureManifest"))
            break;
        if (type != XmlNodeType::Element)
            continue;
        if (reader.IsLocalName(u"entry")) {
            auto name = reader.GetAttributeAs<std::u16string>(u"name");
            auto hash = reader.GetAttributeAs<std::vector<uint8_t>>(u"hash");
            reader.MoveToElement();
            result.entries.emplace(std::move(name), std::move(hash));
        } else if (reader.IsLocalName(u"x509Cert")) {
            // The certificate is the text inside the element, so the reader has to step from the
            // start tag to the next node before GetValue is asked.
            reader.Read();
            result.certificates.emplace_back(reader.GetValue());
        }
    }
    return result;
}

// Takes both values from attributes of the root element and returns without reading the rest of
// the document.
CPackageProperties CPackageProperties::Read(const CZipArchive& archive)
{
    CXmlReader reader(OpenDocument(archive, Names::kPackagePropertiesEntry));
    FindDocumentRoot(reader, u"properties", u"Invalid properties document");
    CPackageProperties result;
    result.createdOn = QVCore::CDateTime::ParseExact(reader.GetAttributeAs<std::u16string>(u"createdOn"), u"O", 0x400);
    reader.MoveToElement();
    result.version = reader.GetAttributeAs<QVCore::CVersion>(u"version");
    return result;
}

// Holds the archive and everything parsed from it. The members are public because the accessors of
// the outer class read them directly.
class CSignedVersionedContainer::impl {
public:
    impl(const std::u16string& path, SignerAcceptance acceptSigners)
        : m_path(path), m_zipArchive(path, ZipArchiveMode::Read), m_acceptSigners(std::move(acceptSigners))
    {
        // Names must be known to be distinct before the first document is looked up by name. The
        // manifest must in turn be parsed before Validate, which reads its certificates and
        // entries.
        RequireDistinctEntryNames();
        m_contentTypes = CContentTypes::Read(m_zipArchive);
        m_signatureManifest = CSignatureManifest::Read(m_zipArchive);
        m_packageProperties = CPackageProperties::Read(m_zipArchive);
        // Asked here so that a missing signature is reported by its part name, before any
        // certificate is examined. Inside Validate the same lookup comes after the chain and the
        // signer callback.
        if (!m_zipArchive.GetEntry(Names::kPackageSignatureEntry))
            throw CContainerException(Format(u"Part '%s' does not exist", Names::kPackageSignatureEntry), QV_THROW_SITE);
        // The caller sees the same text for each check that returns false; the specific reason,
        // where one is recorded, is in the trace. A problem with the trust anchors is appended
        // whichever check failed.
        if (!Validate()) {
            std::u16string message = u"Container validation failed";
            if (const auto problem = QVCore::Security::Cryptography::TrustAnchorsProblem(); !problem.empty())
                message += u": " + problem;
            throw CContainerException(message, QV_THROW_SITE);
        }
    }

    // Two entries of one name (or of names equal but for letter case) would let the bytes that
    // are checked differ from the bytes that a reader extracts.
    void RequireDistinctEntryNames() const
    {
        // The map serves as a set: emplace reports false in second when an equal name is already
        // there. "PACKAGE/PROPERTIES.XML" after "package/properties.xml" is therefore a duplicate.
        std::map<std::u16string, bool, QVCore::IgnoreCaseLess> seen;
        for (const auto& name : m_zipArchive.GetEntryNames())
            if (!seen.emplace(name, true).second)
                throw CContainerException(Format(u"Entry name '%s' occurs more than once in '%s'.", name, m_path),
                                          QV_THROW_SITE);
    }

    // Copies one entry into memory in blocks of up to 4096 bytes until Read returns 0. An entry of
    // exactly the maximum size is still accepted.
    std::vector<uint8_t> GetFileData(const std::u16string& name) const
    {
        const auto entry = m_zipArchive.GetEntry(name);
        if (!entry)
            throw CContainerException(Format(u"Part '%s' does not exist", name), QV_THROW_SITE);
        // Only the manifest and its signature are read whole, before anything is proved; a
        // hostile size must not decide memory.
        if (entry->GetLength() > Opc::kMaxSignaturePartSize)
            throw CContainerException(Format(u"Part '%s' of '%s' is larger than the %I64u bytes that a signature part "
                                             u"may take (%I64u bytes).",
                                             name, m_path, Opc::kMaxSignaturePartSize, entry->GetLength()),
                                      QV_THROW_SITE);
        auto stream = entry->Open();
        QVCore::IO::CMemoryStream memory;
        uint8_t buffer[4096];
        for (size_t got; (got = stream->Read(buffer, sizeof buffer)) != 0;)
            memory.Write(buffer, got);
        return memory.TakeBuffer();
    }

    // An entry that the manifest does not list is content that nobody signed; only the
    // package's own documents (and empty folder entries) may stand outside it.
    void RequireEveryEntryListed() const
    {
        for (const auto& name : m_zipArchive.GetEntryNames()) {
            // Listed names are found without regard to letter case, but the package's own
            // documents must match exactly. A folder entry such as "payload/" passes with length
            // 0; with 5 bytes in it, it would have to be listed.
            if (m_signatureManifest.entries.count(name) || name == Names::kPackageContentTypesEntry ||
                name == Names::kPackageManifestEntry || name == Names::kPackageSignatureEntry ||
                name == Names::kPackagePropertiesEntry ||
                (!name.empty() && name.back() == u'/' && m_zipArchive.GetEntry(name)->GetLength() == 0))
                continue;
            throw CContainerException(
                Format(u"Entry '%s' of '%s' is not listed in the signature manifest.", name, m_path), QV_THROW_SITE);
        }
    }

    // The order matters: the chain is built before the callback judges the certificates, and the
    // manifest's digests are compared only after its signature has been verified. Besides
    // returning false, this can throw from GetFileData and RequireEveryEntryListed.
    bool Validate() const
    {
        auto& trace = QVTrace::Core();
        const auto& certificates = m_signatureManifest.certificates;
        if (certificates.empty()) {
            QV_TRACE(trace, TraceEventType::Error, u"Cannot validate container. Missing certificate chain.");
            return false;
        }
        QVCore::Security::Cryptography::CX509Chain chain(certificates);
        if (!chain.Build(certificates.front(), 0)) {
            QV_TRACE(trace, TraceEventType::Error, u"Container certificate chain is not internally valid: %s.",
                     QVCore::Security::Cryptography::X509ChainStatusFlagsExt::ToString(chain.GetStatus()));
            return false;
        }
        // A refusal by the callback writes no trace, unlike the other checks here that return
        // false.
        if (!m_acceptSigners(certificates))
            return false;
        // The signature covers the exact bytes of the manifest, so they are fetched again instead
        // of using the parsed struct. One added space between two tags is enough to make
        // verification fail.
        const auto signature = GetFileData(Names::kPackageSignatureEntry);
        const auto manifest = GetFileData(Names::kPackageManifestEntry);
        const CX509Certificate& signer = certificates.front();
        QV_TRACE(trace, TraceEventType::Information, u"Verifying container with signing certificate '%s'.",
                 signer.GetSubject());
        if (!QVCore::Security::Cryptography::VerifyData(
                signer.GetPublicKey(), QVCore::Security::Cryptography::SignatureHashAlgorithm::Sha256, manifest.data(),
                manifest.size(), signature.data(), signature.size(), true)) {
            QV_TRACE(trace, TraceEventType::Error, u"Container manifest signature failed.");
            return false;
        }
        RequireEveryEntryListed();
        for (const auto& [name, digest] : m_signatureManifest.entries) {
            const auto entry = m_zipArchive.GetEntry(name);
            if (!entry) {
                QV_TRACE(trace, TraceEventType::Error, u"File data missing for '%s'.", name);
                return false;
            }
            // Payload entries are hashed from their stream and not through GetFileData, whose size
            // limit is meant for the signature parts.
            QVCore::Security::Cryptography::CHashAlgorithm hash(QVCore::Security::Cryptography::CALG_SHA_256);
            auto stream = entry->Open();
            const auto computed = hash.ComputeHash(*stream);
            // Lengths are compared first, which also keeps the index in range. A 20-byte digest
            // against the computed 32 bytes skips the loop and fails.
            bool equal = computed.size() == digest.size();
            uint8_t difference = 0;
            // Collects the differing bits of all positions instead of stopping at the first
            // mismatch. 0x41 against 0x40 leaves 1, and OR cannot clear it again, so 0 at the end
            // means that all bytes agree.
            for (size_t i = 0; equal && i < digest.size(); ++i)
                difference |= static_cast<uint8_t>(computed[i] ^ digest[i]);
            if (!equal || difference != 0) {
                QV_TRACE(trace, TraceEventType::Error, u"Hash evaluation failed for '%s'.", name);
                return false;
            }
        }
        return true;
    }

    std::u16string m_path;
    CZipArchive m_zipArchive;
    SignerAcceptance m_acceptSigners;
    CContentTypes m_contentTypes;
    CSignatureManifest m_signatureManifest;
    CPackageProperties m_packageProperties;
};

// An empty callback is refused before the file is opened; otherwise it would surface as
// std::bad_function_call in the middle of validation.
CSignedVersionedContainer::CSignedVersionedContainer(const std::u16string& containerPath, SignerAcceptance acceptSigners)
{
    if (!acceptSigners)
        throw QVCore::CArgumentNullException(u"acceptSigners", u"A signer check is required", QV_THROW_SITE);
    m_impl = std::make_unique<impl>(containerPath, std::move(acceptSigners));
}

// Defined here because unique_ptr needs the complete impl type to delete it, and the header merely
// declares that class.
CSignedVersionedContainer::~CSignedVersionedContainer() = default;

// The reference points into the container, as with the other two accessors, and must not outlive
// it.
const CPackageProperties& CSignedVersionedContainer::GetPackageProperties() const
{
    return m_impl->m_packageProperties;
}

const CContentTypes& CSignedVersionedContainer::GetContentTypes() const
{
    return m_impl->m_contentTypes;
}

const CSignatureManifest& CSignedVersionedContainer::GetSignatureManifest() const
{
    return m_impl->m_signatureManifest;
}

} // namespace Packaging
