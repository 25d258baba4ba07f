/*
 * Stores opaque parts in encoded form and gives callers plain bytes. AddPart looks up the part's
 * content type and sends opaque content through EncodeOpaque before the base class stores it.
 * GetPartBytes fetches the stored bytes from the base class and runs them through DecodeOpaque
 * when the type or the leading bytes mark them as encoded.
 */
#include "opc/VersionedContainer.h"

#include "encoded/Encoding.h"
#include "opc/OpcNames.h"

#include <cstring>

namespace Opc {

namespace {
constexpr uint8_t kEncodedMagic[8] = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};
}

std::vector<uint8_t> EncodeOpaque(const std::vector<uint8_t>& content, const QVCore::CVersion& version,
                                  const std::vector<uint8_t>& salt)
{
    auto encoded = std::make_shared<QVCore::IO::CMemoryStream>();
    auto stream = crypto::CompressAndEncode(encoded, version, salt);
    stream->Write(content.data(), content.size());
    // Closed before the buffer is taken, so that output the stream still holds back reaches
    // encoded first.
    stream->Close();
    return encoded->TakeBuffer();
}

std::vector<uint8_t> DecodeOpaque(const std::vector<uint8_t>& encoded)
{
    auto input = std::make_shared<QVCore::IO::CReadOnlyRefMemoryStream>(encoded.data(), encoded.size());
    auto decoded = crypto::DecodeAndExpand(input, kMaxPartSize);
    QVCore::IO::CMemoryStream output;
    decoded->CopyTo(output);
    return output.TakeBuffer();
}

CVersionedContainer::CVersionedContainer(const std::u16string& containerPath, CertificateAcceptance acceptCertificate,
                                         bool readOnly, const OpeningChecks& checks)
    : COpc(containerPath, std::move(acceptCertificate), readOnly, checks)
{
}

CVersionedContainer::~CVersionedContainer() = default;

std::vector<uint8_t> CVersionedContainer::GetPartBytes(const std::u16string& partName, bool verifyHash)
{
    // verifyHash goes to the base call, which sees the stored bytes; decoding comes afterwards.
    std::vector<uint8_t> bytes = COpc::GetPartBytes(partName, verifyHash);
    // The size test comes first, so a 7-byte part is not compared with the 8-byte magic.
    const bool opaque = GetContentType(partName) == Names::kOpaqueContentType ||
                        (bytes.size() >= sizeof kEncodedMagic && std::memcmp(bytes.data(), kEncodedMagic, 8) == 0);
    return opaque ? DecodeOpaque(bytes) : bytes;
}

void CVersionedContainer::AddPart(const std::u16string& partName, const std::vector<uint8_t>& bytes, bool compress,
                                  const QVCore::CVersion& version, const std::vector<uint8_t>& salt)
{
    if (partName.empty())
        throw QVCore::CArgumentException(u"partName", u"", QV_THROW_SITE);
    // The type is looked up before the part is added, so it must be known by then.
    if (GetContentType(partName) == Names::kOpaqueContentType)
        COpc::AddIncompressiblePart(partName, EncodeOpaque(bytes, version, salt), compress);
    else
        COpc::AddPart(partName, bytes, compress);
}

} // namespace Opc
