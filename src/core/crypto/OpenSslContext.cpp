/*
 * Owns the OpenSSL library context that the hashing and cipher code fetch from, and turns OpenSSL
 * failures into exceptions. The context and its default provider are made on first use, while the
 * legacy provider is added only when LegacyContext is first called. Both accessors return the same
 * context pointer, which callers must not free.
 */
#include "core/crypto/OpenSslContext.h"

#include "core/base/Format.h"
#include "core/base/String.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace QVCore::Security::Cryptography::detail {

namespace {

struct Context {
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* defaultProvider = nullptr;
    OSSL_PROVIDER* legacyProvider = nullptr;
    std::once_flag legacyOnce;
};

// Never freed: providers stay loaded for the life of the process, as OpenSSL's own default
// context does, so that digests and ciphers handed out earlier stay valid at exit.
Context& Instance()
{
    static Context* ctx = [] {
        auto* c = new Context;
        c->libctx = OSSL_LIB_CTX_new();
        // Skipped without a context, since a null one would make OpenSSL load the provider into
        // its global default context.
        if (c->libctx)
            c->defaultProvider = OSSL_PROVIDER_load(c->libctx, "default");
        return c;
    }();
    return *ctx;
}

} // namespace

OSSL_LIB_CTX* LibraryContext()
{
    Context& ctx = Instance();
    if (!ctx.libctx || !ctx.defaultProvider)
        throw CNotSupportedException(u"The OpenSSL default provider could not be loaded", QV_THROW_SITE);
    return ctx.libctx;
}

OSSL_LIB_CTX* LegacyContext()
{
    OSSL_LIB_CTX* libctx = LibraryContext();
    Context& ctx = Instance();
    // Tried once per process: after a failed load the pointer stays null, and every later call
    // throws without trying again.
    std::call_once(ctx.legacyOnce, [&] { ctx.legacyProvider = OSSL_PROVIDER_load(libctx, "legacy"); });
    if (!ctx.legacyProvider) {
        ERR_clear_error();
        throw CNotSupportedException(u"The OpenSSL legacy provider (DES) could not be loaded", QV_THROW_SITE);
    }
    return libctx;
}

void ThrowOpenSslError(std::u16string_view operation, CThrowSite site)
{
    // Takes the oldest queued error; 0 means the queue is empty, and the text set below then
    // stands.
    unsigned long code = ERR_get_error();
    char text[256] = "no OpenSSL error queued";
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw CInvalidOperationException(Format(u"%s failed: %S", std::u16string(operation), text), std::move(site));
}

} // namespace QVCore::Security::Cryptography::detail
