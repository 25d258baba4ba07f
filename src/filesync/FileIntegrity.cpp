// What a host checks before it trusts a file: a downloaded copy of a core file against the size
// and digests of its descriptor, and whether any container signer can be trusted at all.
#include <qvmanifestsync/FileSynchronizer.h>

#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/io/Stream.h"
#include "core/x509/X509Chain.h"
#include "opc/OpcNames.h"

#include <array>
#include <optional>

namespace fileSynchronization {

namespace {

using QVCore::Security::Cryptography::CHashAlgorithm;

// One supported algorithm: the id that creates the hash, the name shown in errors, and the
// spellings accepted in a manifest.
struct KnownDigest {
    uint32_t algorithmId;
    const char16_t* displayName;
    std::array<const char16_t*, 3> names;
};

// Manifests name algorithms by their XML identifiers; hand-written ones by the usual names.
constexpr KnownDigest kKnownDigests[] = {
    {QVCore::Security::Cryptography::CALG_SHA_256, u"SHA-256", {Opc::Names::kSha256DigestMethod, u"SHA-256", u"SHA256"}},
    {QVCore::Security::Cryptography::CALG_SHA1, u"SHA-1", {Opc::Names::kSha1DigestMethod, u"SHA-1", u"SHA1"}},
};

// Compares without regard to case, identifiers included, so "sha-256" finds SHA-256. The result
// points into the constant table and stays valid; null means that the algorithm is not supported.
const KnownDigest* FindDigest(const std::u16string& algorithm)
{
    for (const auto& known : kKnownDigests)
        for (const char16_t* name : known.names)
            if (QVCore::CString::Equals(algorithm, name, QVCore::StringComparison::OrdinalIgnoreCase))
                return &known;
    return nullptr;
}

} // namespace

// Throws on a wrong size or on the first known digest that differs, in manifest order. A normal
// return lists the algorithms that were not compared, so a descriptor with no known digest passes
// on its size alone, and a caller that needs a digest check has to look at more than the absence
// of an exception.
std::vector<std::u16string> CFileSynchronizer::VerifyFileAgainstDescriptor(const std::u16string& filePath,
                                                                           const CCoreFileDesc& descriptor)
{
    // A digest to verify, with its own running hash, so that several algorithms can share one
    // reading of the file.
    struct Check {
        const KnownDigest* known;
        const DigestEntry* entry;
        CHashAlgorithm hash;
    };
    std::vector<Check> checks;
    std::vector<std::u16string> unknown;
    for (const auto& entry : descriptor.GetDigests()) {
        if (const auto* known = FindDigest(entry.algorithm))
            checks.push_back({known, &entry, CHashAlgorithm(known->algorithmId)});
        else
            unknown.push_back(entry.algorithm);
    }

    QVCore::IO::CFileStream file(filePath, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read);
    const int64_t size = file.GetLength();
    // The length is compared before any content is read, so a truncated download fails without the
    // cost of hashing.
    if (size != descriptor.GetSize())
        throw CFileSynchronizerException(QVCore::Format(u"File '%s' has %I64d bytes; the manifest announces %I64d",
                                                        filePath, size, descriptor.GetSize()),
                                         QV_THROW_SITE);
    // Each block of up to 1 MiB goes to every hash, so two digests still mean one pass over the
    // file. A read of 0 bytes ends the loop; an empty file is hashed as empty input. Without known
    // digests nothing is read.
    if (!checks.empty()) {
        std::vector<uint8_t> buffer(1 << 20);
        while (const size_t read = file.Read(buffer.data(), buffer.size()))
            for (auto& check : checks)
                check.hash.TransformBlock(buffer.data(), read);
    }
    for (auto& check : checks) {
        const auto digest = check.hash.TransformFinalBlock();
        // The whole value must match, length included, so an empty value in the manifest fails
        // instead of counting as "no digest".
        if (digest != check.entry->value)
            throw CFileSynchronizerException(
                QVCore::Format(u"File '%s' does not match the manifest's %s digest (the manifest has %s, the file %s)",
                               filePath, check.known->displayName,
                               QVCore::CConvert::ToBase64String(check.entry->value.data(), check.entry->value.size()),
                               QVCore::CConvert::ToBase64String(digest.data(), digest.size())),
                QV_THROW_SITE);
    }
    return unknown;
}

// Passes on the answer of the X.509 code unchanged; no manifest or file takes part.
std::u16string CFileSynchronizer::GetTrustAnchorsProblem()
{
    return QVCore::Security::Cryptography::TrustAnchorsProblem();
}

} // namespace fileSynchronization
