// Block ciphers: the symmetric-algorithm base, DES-CBC with PKCS#7 padding, and the transforms
// that crypto streams run.
#pragma once

#include "core/crypto/SecureBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace QVCore::Security::Cryptography {

// One direction of a cipher under one key and IV.
class ICryptoTransform {
public:
    virtual ~ICryptoTransform() = default;
    virtual size_t GetBlockSize() const noexcept = 0;
    // Transforms size bytes; out must hold size + GetBlockSize() bytes. Returns the bytes written
    // (a decryptor holds back its last block until the final call).
    virtual size_t TransformBlock(const uint8_t* in, size_t size, uint8_t* out) = 0;
    // Ends the message; out must hold GetBlockSize() bytes. An encryptor writes the padded last
    // block; a decryptor checks and strips the padding (bad padding raises CWin32Exception
    // NTE_BAD_DATA). The transform is then ready for the next message.
    virtual size_t TransformFinalBlock(uint8_t* out) = 0;
};

class CSymmetricAlgorithm {
public:
    virtual ~CSymmetricAlgorithm() = default;

    // Key and IV of the wrong size raise CArgumentException.
    void SetKey(std::span<const uint8_t> key);
    void SetIV(std::span<const uint8_t> iv);
    const CSecureBytes& GetKey() const noexcept { return m_key; }
    const CSecureBytes& GetIV() const noexcept { return m_iv; }
    virtual size_t GetKeySize() const noexcept = 0;
    virtual size_t GetBlockSize() const noexcept = 0;

    virtual std::unique_ptr<ICryptoTransform> CreateEncryptor() const = 0;
    virtual std::unique_ptr<ICryptoTransform> CreateDecryptor() const = 0;

protected:
    CSecureBytes m_key;
    CSecureBytes m_iv;
};

// DES in CBC mode with PKCS#7 padding, through OpenSSL's legacy provider. A new object holds a
// random key and IV.
class CDes final : public CSymmetricAlgorithm {
public:
    static constexpr size_t KeySize = 8;
    static constexpr size_t BlockSize = 8;

    CDes();
    size_t GetKeySize() const noexcept override { return KeySize; }
    size_t GetBlockSize() const noexcept override { return BlockSize; }
    std::unique_ptr<ICryptoTransform> CreateEncryptor() const override;
    std::unique_ptr<ICryptoTransform> CreateDecryptor() const override;
};

} // namespace QVCore::Security::Cryptography
