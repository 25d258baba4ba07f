// A container whose opaque parts are stored encoded: decoded on read, encoded on add.
#pragma once

#include "opc/Opc.h"

namespace Opc {

class CVersionedContainer : public COpc {
public:
    CVersionedContainer(const std::u16string& containerPath, CertificateAcceptance acceptCertificate,
                        bool readOnly = false, const OpeningChecks& checks = {});
    ~CVersionedContainer() override;

    // Opaque parts (content type "application/qv.opaque+bin", or bytes that begin with the
    // encoded-data magic) come back decoded.
    std::vector<uint8_t> GetPartBytes(const std::u16string& partName, bool verifyHash) override;
    using COpc::AddPart;
    // A part whose content type is opaque is encoded first with version and salt (8 bytes make
    // the encoding reproducible; empty: random); others are stored as they are.
    void AddPart(const std::u16string& partName, const std::vector<uint8_t>& bytes, bool compress,
                 const QVCore::CVersion& version, const std::vector<uint8_t>& salt);
};

// Encoded form of content, as opaque parts store it.
std::vector<uint8_t> EncodeOpaque(const std::vector<uint8_t>& content, const QVCore::CVersion& version,
                                  const std::vector<uint8_t>& salt);
std::vector<uint8_t> DecodeOpaque(const std::vector<uint8_t>& encoded);

} // namespace Opc
