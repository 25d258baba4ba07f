/*
 * Checks the recipe, builds the package's XML documents as text in memory, signs the manifest and
 * only then opens the archive, so a rejected recipe leaves the target path untouched. Data flows
 * one way: the content types and properties become bytes, their digests and those of the payload
 * go into the manifest, and the signature is taken over the finished manifest. Each later step
 * uses the exact bytes of the earlier one, so the order of the steps cannot be changed.
 */
#include "producer/PackageWriter.h"

#include "core/base/Convert.h"
#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/zip/ZipArchive.h"
#include "opc/OpcNames.h"
#include "producer/XmlText.h"

#include <qvmanifestsync/core/Exception.h>

#include <map>

namespace Producer {

using QVCore::CString;
using QVCore::StringComparison;
using QVCore::ToUtf8;
using namespace QVCore::Security::Cryptography;
namespace Names = Opc::Names;

namespace {

using QVCore::IgnoreCaseLess;

// Encodes the raw 32-byte digest, not its hex form, which gives 44 Base64 characters.
std::string Base64Sha256(const std::vector<uint8_t>& bytes)
{
    const auto digest = CHashAlgorithm::Sha256(bytes.data(), bytes.size());
    return QVCore::CConvert::ToBase64Narrow(digest.data(), digest.size());
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

void WriteSignedPackage(const std::u16string& path, const SignedPackageSpec& recipe)
{
    // Only the key and the signer's own certificate are required; an empty chain is accepted.
    if (recipe.signer.key.IsEmpty() || recipe.signer.certificate.IsEmpty())
        throw QVCore::CArgumentException(u"signer", u"A package needs a signing key and certificate", QV_THROW_SITE);
    // Used as a set: the mapped bool is never read. Seeding it with the four fixed names makes a
    // payload entry that reuses one fail just like a duplicate.
    std::map<std::u16string, bool, IgnoreCaseLess> taken;
    for (const char16_t* fixed : {Names::kPackageContentTypesEntry, Names::kPackageManifestEntry,
                                  Names::kPackageSignatureEntry, Names::kPackagePropertiesEntry})
        taken[fixed] = true;
    for (const PackageEntry& entry : recipe.entries) {
        // The empty test must come first, because front() on an empty string is undefined.
        // "lib/a.dll" passes, while "/lib/a.dll" and "lib\a.dll" are refused.
        if (entry.name.empty() || entry.name.front() == u'/' || entry.name.find(u'\\') != std::u16string::npos)
            throw QVCore::CArgumentException(u"entries", QVCore::Format(u"Entry name '%s' is not allowed", entry.name),
                                             QV_THROW_SITE);
        // emplace leaves an existing key alone and reports false, so after "Lib/A.dll" the name
        // "lib/a.dll" throws.
        if (!taken.emplace(entry.name, true).second)
            throw QVCore::CArgumentException(
                u"entries", QVCore::Format(u"Entry name '%s' is taken (letter case is ignored)", entry.name),
                QV_THROW_SITE);
    }

    std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentTypes>";
    // Only payload entries get a content type here. Their names and types come from the caller, so
    // both are escaped before they enter an attribute.
    for (const PackageEntry& entry : recipe.entries)
        types += "<entry name=\"" + detail::XmlEscape(ToUtf8(entry.name)) + "\" contentType=\"" +
                 detail::XmlEscape(ToUtf8(entry.contentType)) + "\"/>";
    types += "</contentTypes>";
    const auto typesBytes = Bytes(types);
    const auto propertiesBytes =
        Bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties createdOn=\"" +
              ToUtf8(recipe.createdOn.ToString(u"O")) + "\" version=\"" + ToUtf8(recipe.version.ToString()) + "\"/>");

    // Every entry is listed, the two documents too: the properties decide the version.
    std::string manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<signatureManifest hashAlogrithm=\"" +
                           ToUtf8(Names::kSha256DigestMethod) + "\">";
    // Hashes the bytes before any compression, so an entry's compress flag has no effect on its
    // digest. The Base64 text needs no escaping, as its alphabet has no XML markup characters.
    auto list = [&manifest](const std::u16string& name, const std::vector<uint8_t>& bytes) {
        manifest += "<entry name=\"" + detail::XmlEscape(ToUtf8(name)) + "\" hash=\"" + Base64Sha256(bytes) + "\"/>";
    };
    // The manifest and the signature are not listed: a manifest cannot hold its own digest, and
    // the signature does not exist until the manifest is complete.
    list(Names::kPackageContentTypesEntry, typesBytes);
    list(Names::kPackagePropertiesEntry, propertiesBytes);
    for (const PackageEntry& entry : recipe.entries)
        list(entry.name, entry.bytes);
    // The signer's certificate comes first and the chain follows in its given order, all inside
    // the signed text.
    manifest += "<x509Cert>" + ToUtf8(recipe.signer.certificate.GetBase64()) + "</x509Cert>";
    for (const auto& certificate : recipe.signer.chain)
        manifest += "<x509Cert>" + ToUtf8(certificate.GetBase64()) + "</x509Cert>";
    manifest += "</signatureManifest>";
    // These bytes are both signed and stored. Any change between the two uses, even a line break,
    // would make the signature fail.
    const auto manifestBytes = Bytes(manifest);
    const auto signature =
        SignData(recipe.signer.key, SignatureHashAlgorithm::Sha256, manifestBytes.data(), manifestBytes.size());

    QVCore::IO::Compression::CZipArchive zip(path, QVCore::IO::Compression::ZipArchiveMode::Create);
    // The buffers handed over from here on are locals or belong to the recipe, so they outlive the
    // Close call below.
    zip.AddEntryBorrowed(Names::kPackageContentTypesEntry, typesBytes.data(), typesBytes.size(), true);
    zip.AddEntryBorrowed(Names::kPackageManifestEntry, manifestBytes.data(), manifestBytes.size(), true);
    zip.AddEntryBorrowed(Names::kPackageSignatureEntry, signature.data(), signature.size(), false);
    zip.AddEntryBorrowed(Names::kPackagePropertiesEntry, propertiesBytes.data(), propertiesBytes.size(), true);
    for (const PackageEntry& entry : recipe.entries)
        zip.AddEntryBorrowed(entry.name, entry.bytes.data(), entry.bytes.size(), entry.compress);
    zip.Close();
}

} // namespace Producer
