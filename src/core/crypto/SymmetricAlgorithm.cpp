/*
 * Runs DES-CBC through OpenSSL and holds the key and IV it runs under. CDes fills both with random
 * bytes, SetKey and SetIV replace them, and CreateEncryptor or CreateDecryptor builds a transform
 * from their current values. Data then goes through any number of TransformBlock calls and one
 * TransformFinalBlock, which also rewinds the transform to its starting key and IV. Changing the
 * key or IV later does not affect transforms already made.
 */
#include "core/crypto/SymmetricAlgorithm.h"

#include "core/base/Format.h"
#include "core/crypto/OpenSslContext.h"

#include <qvmanifestsync/core/Exception.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace QVCore::Security::Cryptography {

namespace {

using CipherPtr = Handle<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// One EVP cipher context, reused message after message: EVP_CipherInit_ex2 with null key and IV
// restarts it under the key and IV it already holds.
class CEvpTransform final : public ICryptoTransform {
public:
    CEvpTransform(const char* cipherName, const CSecureBytes& key, const CSecureBytes& iv, bool encrypt)
        : m_encrypt(encrypt)
    {
        m_cipher.reset(EVP_CIPHER_fetch(detail::LegacyContext(), cipherName, nullptr));
        if (!m_cipher)
            detail::ThrowOpenSslError(u"EVP_CIPHER_fetch", QV_THROW_SITE);
        m_ctx.reset(EVP_CIPHER_CTX_new());
        if (!m_ctx)
            detail::ThrowOpenSslError(u"EVP_CIPHER_CTX_new", QV_THROW_SITE);
        // EVP_CipherInit_ex2 takes bare pointers and reads as many bytes as the cipher needs, so
        // the sizes must be checked before it runs.
        if (static_cast<size_t>(EVP_CIPHER_get_key_length(m_cipher.get())) != key.size() ||
            static_cast<size_t>(EVP_CIPHER_get_iv_length(m_cipher.get())) != iv.size())
            throw CArgumentException(u"key", u"Specified key is not a valid size for this algorithm.", QV_THROW_SITE);
        if (EVP_CipherInit_ex2(m_ctx.get(), m_cipher.get(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
            detail::ThrowOpenSslError(u"EVP_CipherInit_ex2", QV_THROW_SITE);
        m_blockSize = static_cast<size_t>(EVP_CIPHER_get_block_size(m_cipher.get()));
    }

    size_t GetBlockSize() const noexcept override { return m_blockSize; }

    // The output can be shorter than the input, as EVP holds back what it cannot finish yet.
    // Encrypting 13 bytes in 8-byte blocks writes 8 and keeps 5, which the final call pads with 3
    // more to a second block. Decrypting those 16 bytes writes 8 here and leaves the last block
    // for the final call.
    size_t TransformBlock(const uint8_t* in, size_t size, uint8_t* out) override
    {
        size_t written = 0;
        while (size > 0) {
            // EVP counts in int; stay well inside it.
            const int part = static_cast<int>(size < (1u << 30) ? size : (1u << 30));
            // An input of 2.5 GiB, for example, goes through as parts of 1, 1 and 0.5 GiB, each
            // written where the last one ended.
            int produced = 0;
            if (EVP_CipherUpdate(m_ctx.get(), out + written, &produced, in, part) != 1)
                detail::ThrowOpenSslError(u"EVP_CipherUpdate", QV_THROW_SITE);
            written += static_cast<size_t>(produced);
            in += part;
            size -= static_cast<size_t>(part);
        }
        return written;
    }

    size_t TransformFinalBlock(uint8_t* out) override
    {
        int produced = 0;
        const int ok = EVP_CipherFinal_ex(m_ctx.get(), out, &produced);
        // Ready for the next message whatever the outcome.
        const int restarted = EVP_CipherInit_ex2(m_ctx.get(), nullptr, nullptr, nullptr, m_encrypt ? 1 : 0, nullptr);
        // A failed final call is reported ahead of a failed restart. When decrypting it means bad
        // padding or an incomplete last block, which callers see as NTE_BAD_DATA; the queue is
        // cleared so that a later ThrowOpenSslError does not report this error as its own.
        if (ok != 1) {
            if (m_encrypt)
                detail::ThrowOpenSslError(u"EVP_CipherFinal_ex", QV_THROW_SITE);
            ERR_clear_error();
            throw QVWin32::CWin32Exception(detail::NteBadData, u"Bad Data.", QV_THROW_SITE);
        }
        if (restarted != 1)
            detail::ThrowOpenSslError(u"EVP_CipherInit_ex2", QV_THROW_SITE);
        return static_cast<size_t>(produced);
    }

private:
    CipherPtr m_cipher;
    CipherCtxPtr m_ctx;
    size_t m_blockSize = 0;
    // Kept so that the restart after each message passes the same direction as the constructor
    // did.
    bool m_encrypt;
};

} // namespace

void CSymmetricAlgorithm::SetKey(std::span<const uint8_t> key)
{
    if (key.size() != GetKeySize())
        throw CArgumentException(u"key", u"Specified key is not a valid size for this algorithm.", QV_THROW_SITE);
    m_key.assign(key.begin(), key.end());
}

void CSymmetricAlgorithm::SetIV(std::span<const uint8_t> iv)
{
    if (iv.size() != GetBlockSize())
        throw CArgumentException(u"iv", u"Specified initialization vector (IV) does not match the block size for this algorithm.",
                                 QV_THROW_SITE);
    m_iv.assign(iv.begin(), iv.end());
}

// Needs only the default provider, so an object can be made and given a key even where the legacy
// provider is absent; creating a transform then throws.
CDes::CDes()
{
    m_key.resize(KeySize);
    m_iv.resize(BlockSize);
    OSSL_LIB_CTX* libctx = detail::LibraryContext();
    // Should either call fail, the constructor throws, so no object is left holding the zeros that
    // resize put there.
    if (RAND_bytes_ex(libctx, m_key.data(), m_key.size(), 0) != 1 ||
        RAND_bytes_ex(libctx, m_iv.data(), m_iv.size(), 0) != 1)
        detail::ThrowOpenSslError(u"RAND_bytes_ex", QV_THROW_SITE);
}

std::unique_ptr<ICryptoTransform> CDes::CreateEncryptor() const
{
    return std::make_unique<CEvpTransform>("DES-CBC", m_key, m_iv, true);
}

std::unique_ptr<ICryptoTransform> CDes::CreateDecryptor() const
{
    return std::make_unique<CEvpTransform>("DES-CBC", m_key, m_iv, false);
}

} // namespace QVCore::Security::Cryptography
