/*
 * Builds a chain from a certificate to the configured trust anchors through OpenSSL and turns the
 * outcome into status flags and text. Build loads the anchors anew on each call, hands them to a
 * verification context along with the caller's extra certificates as untrusted helpers, and then
 * fills either the chain elements or the status. LoadAnchors is the shared source of anchors for
 * Build, TrustAnchorsProblem and NewTrustAnchorStore, so all three report a missing setting in the
 * same words.
 */
#include "core/x509/X509Chain.h"

#include "core/base/Handle.h"
#include "core/base/String.h"
#include "core/crypto/OpenSslContext.h"
#include "core/x509/TrustAnchors.h"
#include "core/x509/X509Native.h"

#include <qvmanifestsync/core/Exception.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>


namespace QVCore::Security::Cryptography {

namespace {

using StorePtr = Handle<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Handle<X509_STORE_CTX, X509_STORE_CTX_free>;

// Frees the stack but not the certificates on it: they are borrowed from m_extra, which keeps its
// own references.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

struct FlagName {
    X509ChainStatusFlags flag;
    const char16_t* name;
};
// Table order is output order: ToString walks it from the lowest bit up, so the names come out in
// the same order however the flags were combined.
constexpr FlagName kFlagNames[] = {
    {X509ChainStatusFlags::NotTimeValid, u"NotTimeValid"},
    {X509ChainStatusFlags::Revoked, u"Revoked"},
    {X509ChainStatusFlags::NotSignatureValid, u"NotSignatureValid"},
    {X509ChainStatusFlags::NotValidForUsage, u"NotValidForUsage"},
    {X509ChainStatusFlags::UntrustedRoot, u"UntrustedRoot"},
    {X509ChainStatusFlags::RevocationStatusUnknown, u"RevocationStatusUnknown"},
    {X509ChainStatusFlags::Cyclic, u"Cyclic"},
    {X509ChainStatusFlags::InvalidExtension, u"InvalidExtension"},
    {X509ChainStatusFlags::InvalidPolicyConstraints, u"InvalidPolicyConstraints"},
    {X509ChainStatusFlags::InvalidBasicConstraints, u"InvalidBasicConstraints"},
    {X509ChainStatusFlags::InvalidNameConstraints, u"InvalidNameConstraints"},
    {X509ChainStatusFlags::HasNotSupportedNameConstraint, u"HasNotSupportedNameConstraint"},
    {X509ChainStatusFlags::HasNotDefinedNameConstraint, u"HasNotDefinedNameConstraint"},
    {X509ChainStatusFlags::HasNotPermittedNameConstraint, u"HasNotPermittedNameConstraint"},
    {X509ChainStatusFlags::HasExcludedNameConstraint, u"HasExcludedNameConstraint"},
    {X509ChainStatusFlags::PartialChain, u"PartialChain"},
};

// Gives one flag for one OpenSSL error, since verification here stops at the first one. Errors
// without a case become NotSignatureValid, so an unknown failure cannot come out as NoError.
X509ChainStatusFlags FlagsOf(int error)
{
    switch (error) {
    case X509_V_OK:
        return X509ChainStatusFlags::NoError;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return X509ChainStatusFlags::NotTimeValid;
    case X509_V_ERR_CERT_REVOKED:
        return X509ChainStatusFlags::Revoked;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return X509ChainStatusFlags::UntrustedRoot;
    // No issuer was found for some certificate, so the chain stops short of an anchor. A signer
    // given without its intermediate ends up here.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return X509ChainStatusFlags::PartialChain;
    case X509_V_ERR_INVALID_PURPOSE:
        return X509ChainStatusFlags::NotValidForUsage;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return X509ChainStatusFlags::InvalidBasicConstraints;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_INVALID_EXTENSION:
        return X509ChainStatusFlags::InvalidExtension;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return X509ChainStatusFlags::InvalidPolicyConstraints;
    case X509_V_ERR_PERMITTED_VIOLATION:
        return X509ChainStatusFlags::HasNotPermittedNameConstraint;
    case X509_V_ERR_EXCLUDED_VIOLATION:
        return X509ChainStatusFlags::HasExcludedNameConstraint;
    default:
        // Signature failures and whatever else stops OpenSSL.
        return X509ChainStatusFlags::NotSignatureValid;
    }
}

// The anchors of QV_TRUSTED_ROOTS; nullptr with why in information when there are none.
StorePtr LoadAnchors(std::u16string& information)
{
    const auto anchors = CTrustAnchors::FromSettings({{kTrustedRootsSetting, true}});
    information = anchors.GetInformation();
    if (anchors.IsEmpty())
        return nullptr;
    // The anchors object is local and gives up its reference on return, so the returned handle
    // needs one of its own; without it the store would be released twice.
    X509_STORE_up_ref(anchors.GetNativeStore());
    return StorePtr(anchors.GetNativeStore());
}

} // namespace

// Names the known bits, then adds what is left as one hexadecimal number. For 0x80000020 the loop
// names UntrustedRoot and records 0x20, and the remainder prints as 0x80000000.
std::u16string X509ChainStatusFlagsExt::ToString(X509ChainStatusFlags flags)
{
    const uint32_t bits = static_cast<uint32_t>(flags);
    if (bits == 0)
        return u"NoError";
    std::u16string text;
    uint32_t named = 0;
    for (const FlagName& f : kFlagNames) {
        const uint32_t bit = static_cast<uint32_t>(f.flag);
        if (bits & bit) {
            if (!text.empty())
                text += u", ";
            text += f.name;
            named |= bit;
        }
    }
    if (bits & ~named) {
        if (!text.empty())
            text += u", ";
        text += Format(u"0x%x", bits & ~named);
    }
    return text;
}

std::u16string X509ChainStatusFlagsExt::ToString(const X509ChainStatus& status)
{
    std::u16string text = ToString(status.flags);
    if (!status.information.empty())
        text += u" (" + status.information + u")";
    return text;
}

CX509Chain::CX509Chain(bool) {}

CX509Chain::CX509Chain(std::vector<CX509Certificate> extraCertificates) : m_extra(std::move(extraCertificates)) {}

// Runs one verification and replaces the result of the call before it. An unsupported mode is
// refused before anything is cleared, so the earlier result survives that exception; an empty
// certificate is refused after the clearing.
bool CX509Chain::Build(const CX509Certificate& certificate, int revocationMode)
{
    if (revocationMode != 0)
        throw CNotSupportedException(Format(u"Revocation mode %d is not supported", revocationMode), QV_THROW_SITE);
    m_elements.clear();
    m_status = {};
    X509* leaf = NativeX509(certificate);
    if (!leaf)
        throw CArgumentException(u"certificate", u"The certificate is empty", QV_THROW_SITE);

    // LoadAnchors writes its explanation straight into the status, so a chain that fails for lack
    // of anchors already says why.
    StorePtr store = LoadAnchors(m_status.information);
    if (!store) {
        m_status.flags = X509ChainStatusFlags::UntrustedRoot;
        return false;
    }
    StackPtr untrusted(sk_X509_new_null());
    if (!untrusted)
        throw std::bad_alloc();
    // Empty certificates are left out. The push takes no reference, so m_extra has to stay
    // unchanged until verification is over.
    for (const auto& extra : m_extra)
        if (X509* x = NativeX509(extra))
            sk_X509_push(untrusted.get(), x);

    // Declared after the store and the stack, so it is destroyed before both of the objects it
    // points into.
    StoreCtxPtr ctx(X509_STORE_CTX_new_ex(detail::LibraryContext(), nullptr));
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
        detail::ThrowOpenSslError(u"X509_STORE_CTX_init", QV_THROW_SITE);
    const int verified = X509_verify_cert(ctx.get());
    if (verified == 1) {
        // The chain belongs to the context; WrapX509 takes a reference to each certificate, so the
        // elements outlive it.
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
        for (int i = 0; chain && i < sk_X509_num(chain); ++i)
            m_elements.push_back(WrapX509(sk_X509_value(chain, i)));
        // OpenSSL can leave entries in the thread's error queue even on success, and a later call
        // could mistake them for its own.
        ERR_clear_error();
        return true;
    }
    const int error = X509_STORE_CTX_get_error(ctx.get());
    // A failed call may still carry X509_V_OK. Swapping in an unspecified error keeps the flags
    // from reading NoError beside a false result.
    m_status.flags = FlagsOf(error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error);
    m_status.information = FromUtf8(X509_verify_cert_error_string(error));
    ERR_clear_error();
    return false;
}

std::u16string TrustAnchorsProblem()
{
    std::u16string information;
    return LoadAnchors(information) ? std::u16string() : information;
}

// Releases the handle, which passes its reference to the caller.
X509_STORE* NewTrustAnchorStore(std::u16string& information)
{
    return LoadAnchors(information).release();
}

} // namespace QVCore::Security::Cryptography
