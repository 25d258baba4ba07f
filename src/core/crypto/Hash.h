// Message digests by CryptoAPI algorithm id, over OpenSSL's EVP interface.
#pragma once

#include "core/io/Stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace QVCore::Security::Cryptography {

// CryptoAPI ALG_ID values of the digests the library uses.
enum HashAlgorithmId : uint32_t {
    CALG_MD5 = 0x8003,
    CALG_SHA1 = 0x8004,
    CALG_SHA_256 = 0x800C,
};

class CHashAlgorithm {
public:
    // Unknown ids raise CNotSupportedException.
    explicit CHashAlgorithm(uint32_t algorithmId);
    ~CHashAlgorithm();
    CHashAlgorithm(CHashAlgorithm&&) noexcept;
    CHashAlgorithm& operator=(CHashAlgorithm&&) noexcept;
    CHashAlgorithm(const CHashAlgorithm&) = delete;
    CHashAlgorithm& operator=(const CHashAlgorithm&) = delete;

    uint32_t GetAlgorithmId() const noexcept { return m_algorithmId; }
    // Digest size in bytes (16, 20 or 32).
    size_t GetHashSize() const noexcept;

    // One-shot digests; each starts afresh, discarding any incremental state.
    std::vector<uint8_t> ComputeHash(const void* data, size_t size);
    std::vector<uint8_t> ComputeHash(std::span<const uint8_t> bytes) { return ComputeHash(bytes.data(), bytes.size()); }
    std::vector<uint8_t> ComputeHash(const std::vector<uint8_t>& bytes) { return ComputeHash(bytes.data(), bytes.size()); }
    // Digest of the rest of the stream, read in fixed-size chunks.
    std::vector<uint8_t> ComputeHash(IO::CStream& stream);

    // Incremental use: any number of TransformBlock calls, then TransformFinalBlock, which
    // returns the digest (also kept for GetHash) and readies the object for the next message.
    void TransformBlock(const void* data, size_t size);
    std::vector<uint8_t> TransformFinalBlock(const void* data = nullptr, size_t size = 0);
    // The digest of the last finished message; empty before the first.
    const std::vector<uint8_t>& GetHash() const noexcept { return m_hash; }
    // Drops any incremental state.
    void Initialize();

    // Convenience: SHA-256 of a buffer.
    static std::vector<uint8_t> Sha256(const void* data, size_t size);
    static std::vector<uint8_t> Sha256(std::span<const uint8_t> bytes) { return Sha256(bytes.data(), bytes.size()); }

private:
    struct Impl;
    uint32_t m_algorithmId;
    std::unique_ptr<Impl> m_impl;
    std::vector<uint8_t> m_hash;
};

} // namespace QVCore::Security::Cryptography
