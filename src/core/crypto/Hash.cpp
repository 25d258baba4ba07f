/*
 * Computes MD5, SHA-1 and SHA-256 digests through OpenSSL's EVP calls, for whole buffers, streams
 * or messages fed block by block. The constructor maps the algorithm id to an OpenSSL name, takes
 * a reference on a digest shared by the process and creates a context of its own. Every route then
 * feeds bytes through Update and ends in Finish, and the instance methods keep the result in
 * m_hash. The started flag ties them together: while it is false, the next Update or Finish begins
 * a new message.
 */
#include "core/crypto/Hash.h"

#include "core/base/Format.h"
#include "core/base/Handle.h"
#include "core/crypto/OpenSslContext.h"

#include <openssl/evp.h>

#include <mutex>

namespace QVCore::Security::Cryptography {

namespace {

using MdPtr = Handle<EVP_MD, EVP_MD_free>;
using MdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;

const char* DigestName(uint32_t algorithmId)
{
    switch (algorithmId) {
    case CALG_MD5:
        return "MD5";
    case CALG_SHA1:
        return "SHA1";
    case CALG_SHA_256:
        return "SHA256";
    default:
        return nullptr;
    }
}

constexpr size_t kStreamChunk = 64 * 1024;

// Each digest is fetched once from the library's context and shared (a fetch takes the
// provider store's lock, which all the cores hashing parts would otherwise queue for); null
// when the provider has none.
EVP_MD* SharedDigest(uint32_t algorithmId, const char* name)
{
    struct Fetched {
        std::once_flag once;
        EVP_MD* md = nullptr;
    };
    static Fetched md5, sha1, sha256;
    // An id other than MD5 or SHA-1 lands in the SHA-256 slot, so the id must already have passed
    // DigestName, and a new digest needs a slot of its own here.
    Fetched& fetched = algorithmId == CALG_MD5 ? md5 : algorithmId == CALG_SHA1 ? sha1 : sha256;
    // A null result is remembered and not fetched again; if LibraryContext throws, the flag stays
    // unset and the next caller tries again.
    std::call_once(fetched.once, [&] { fetched.md = EVP_MD_fetch(detail::LibraryContext(), name, nullptr); });
    return fetched.md;
}

} // namespace

struct CHashAlgorithm::Impl {
    MdPtr md;
    MdCtxPtr ctx;
    bool started = false;

    void Start()
    {
        if (EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1)
            detail::ThrowOpenSslError(u"EVP_DigestInit_ex2", QV_THROW_SITE);
        started = true;
    }
    void Update(const void* data, size_t size)
    {
        if (!started)
            Start();
        // With size 0 data is never handed to OpenSSL, so it may be null, as in
        // TransformFinalBlock's defaults.
        if (size && EVP_DigestUpdate(ctx.get(), data, size) != 1)
            detail::ThrowOpenSslError(u"EVP_DigestUpdate", QV_THROW_SITE);
    }
    std::vector<uint8_t> Finish()
    {
        // A stream with no bytes gets here without an Update; the context must still be
        // initialized to give the digest of the empty message.
        if (!started)
            Start();
        std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md.get())));
        unsigned int length = 0;
        // Cleared before the final call, so that even when that call throws, the next message
        // starts from a fresh context.
        started = false;
        if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1)
            detail::ThrowOpenSslError(u"EVP_DigestFinal_ex", QV_THROW_SITE);
        out.resize(length);
        return out;
    }
};

CHashAlgorithm::CHashAlgorithm(uint32_t algorithmId) : m_algorithmId(algorithmId)
{
    const char* name = DigestName(algorithmId);
    if (!name)
        throw CNotSupportedException(Format(u"Hash algorithm 0x%x is not supported", algorithmId), QV_THROW_SITE);
    auto impl = std::make_unique<Impl>();
    EVP_MD* shared = SharedDigest(algorithmId, name);
    // The static slot keeps its own reference; this extra one belongs to md, whose handle releases
    // it with the object.
    if (!shared || EVP_MD_up_ref(shared) != 1)
        detail::ThrowOpenSslError(u"EVP_MD_fetch", QV_THROW_SITE);
    impl->md.reset(shared);
    impl->ctx.reset(EVP_MD_CTX_new());
    if (!impl->ctx)
        detail::ThrowOpenSslError(u"EVP_MD_CTX_new", QV_THROW_SITE);
    m_impl = std::move(impl);
}

// Defaulted here, not in the header, because unique_ptr needs the complete Impl to destroy it.
CHashAlgorithm::~CHashAlgorithm() = default;
CHashAlgorithm::CHashAlgorithm(CHashAlgorithm&&) noexcept = default;
CHashAlgorithm& CHashAlgorithm::operator=(CHashAlgorithm&&) noexcept = default;

size_t CHashAlgorithm::GetHashSize() const noexcept
{
    return static_cast<size_t>(EVP_MD_get_size(m_impl->md.get()));
}

void CHashAlgorithm::Initialize()
{
    m_impl->started = false;
}

std::vector<uint8_t> CHashAlgorithm::ComputeHash(const void* data, size_t size)
{
    Initialize();
    m_impl->Update(data, size);
    m_hash = m_impl->Finish();
    return m_hash;
}

std::vector<uint8_t> CHashAlgorithm::ComputeHash(IO::CStream& stream)
{
    Initialize();
    std::vector<uint8_t> chunk(kStreamChunk);
    for (;;) {
        size_t n = stream.Read(chunk.data(), chunk.size());
        if (n == 0)
            break;
        m_impl->Update(chunk.data(), n);
    }
    m_hash = m_impl->Finish();
    return m_hash;
}

void CHashAlgorithm::TransformBlock(const void* data, size_t size)
{
    m_impl->Update(data, size);
}

std::vector<uint8_t> CHashAlgorithm::TransformFinalBlock(const void* data, size_t size)
{
    m_impl->Update(data, size);
    m_hash = m_impl->Finish();
    return m_hash;
}

std::vector<uint8_t> CHashAlgorithm::Sha256(const void* data, size_t size)
{
    return CHashAlgorithm(CALG_SHA_256).ComputeHash(data, size);
}

} // namespace QVCore::Security::Cryptography
