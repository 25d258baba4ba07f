/*
 * Makes and checks detached CMS signatures over a byte buffer with OpenSSL. Signing yields DER
 * SignedData without the signed bytes, so a check needs the same bytes handed in again. A check
 * runs in a fixed order: the shape of the CMS structure, the message digest, the signature value,
 * and last the signer's chain at the caller's time. Input that fails a step becomes a verdict with
 * words of its own, while failed allocations and failing OpenSSL setup calls throw. Both entry
 * points read their bytes as binary, so line endings count as they stand.
 */
#include "core/x509/DetachedSignature.h"

#include "core/base/Format.h"
#include "core/base/Handle.h"
#include "core/base/String.h"
#include "core/crypto/OpenSslContext.h"
#include "core/x509/X509Native.h"

#include <qvmanifestsync/core/Exception.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <climits>

namespace QVCore::Security::Cryptography {

namespace {

using BioPtr = Handle<BIO, BIO_free>;
using CmsPtr = Handle<CMS_ContentInfo, CMS_ContentInfo_free>;
using MdPtr = Handle<EVP_MD, EVP_MD_free>;
using StoreCtxPtr = Handle<X509_STORE_CTX, X509_STORE_CTX_free>;
using TimePtr = Handle<ASN1_TIME, ASN1_TIME_free>;
// Frees the certificates along with the stack, for stacks that hold references of their own, such
// as the one from CMS_get1_certs.
void FreeOwnedCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// Frees the stack alone; its certificates belong to another object, which must outlive it.
void FreeBorrowedCerts(STACK_OF(X509) * s) { sk_X509_free(s); }
using OwnedCertsPtr = Handle<STACK_OF(X509), FreeOwnedCerts>;
using BorrowedCertsPtr = Handle<STACK_OF(X509), FreeBorrowedCerts>;

// Verdicts carry their own words; OpenSSL's queue is left empty.
struct ClearErrorsOnExit {
    // Declared first in each entry point, so it runs last, after the OpenSSL handles are released,
    // on returns and exceptions alike.
    ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// The signer and signing time stay at their defaults, since nothing in a bad signature vouches for
// them.
DetachedSignatureCheck Bad(std::u16string message)
{
    DetachedSignatureCheck check;
    check.status = DetachedSignatureStatus::BadSignature;
    check.message = std::move(message);
    return check;
}

// Reads the newest queued error without removing it, so it must be called before another OpenSSL
// call can add to the queue.
std::u16string OpenSslReason()
{
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return FromUtf8(reason ? reason : "no reason given");
}

// Converts by measuring the distance from the Unix epoch: 1970-01-02 00:00:30 gives 1 day and 30
// seconds, thus 86430 seconds. The product is taken in 64 bits because 24856 days of 86400 seconds
// already exceed a 32-bit int.
std::optional<CDateTime> TimeOf(const ASN1_TIME* time)
{
    TimePtr epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    // The null test has to come first, as ASN1_TIME_diff takes a null time to mean the current
    // time.
    if (!time || !epoch || ASN1_TIME_check(time) != 1 || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1)
        return std::nullopt;
    const int64_t ticks = CDateTime::UnixEpochTicks + (int64_t(days) * 86400 + seconds) * CDateTime::TicksPerSecond;
    if (ticks < 0 || ticks > CDateTime::MaxTicks)
        return std::nullopt;
    return CDateTime(ticks, DateTimeKind::Utc);
}

// This is the signer's own claim. It is reported to the caller and plays no part in judging the
// chain.
std::optional<CDateTime> SigningTimeOf(CMS_SignerInfo* si)
{
    const int index = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    const ASN1_TYPE* value = index < 0 ? nullptr : X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, index), 0);
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME))
        return std::nullopt;
    // Both accepted time types share OpenSSL's ASN1_STRING layout, so the utctime member also
    // reads a GeneralizedTime.
    return TimeOf(value->value.utctime);
}

// The signed messageDigest attribute against the digest of data, so that "other bytes" gets its
// own words before the full verification runs.
bool DigestMatches(CMS_SignerInfo* si, const uint8_t* data, size_t size, std::u16string& why)
{
    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlgorithm, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    if (digestAlgorithm)
        X509_ALGOR_get0(&oid, nullptr, nullptr, digestAlgorithm);
    const int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
    // An OID unknown to OpenSSL leaves md null and is reported like a digest that cannot be
    // fetched.
    MdPtr md(nid == NID_undef ? nullptr : EVP_MD_fetch(detail::LibraryContext(), OBJ_nid2sn(nid), nullptr));
    if (!md) {
        why = u"The signature's digest algorithm is not supported";
        return false;
    }
    // With -3 the lookup gives null unless the attribute occurs exactly once with exactly one
    // value, so there is never a choice between two digests.
    const ASN1_OCTET_STRING* signedDigest = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (!signedDigest) {
        why = u"The signature has no signed message digest (signed attributes are required)";
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(data, size, digest, &digestSize, md.get(), nullptr) != 1)
        detail::ThrowOpenSslError(u"EVP_Digest", QV_THROW_SITE);
    // Lengths are compared first, which keeps the comparison inside the signed value: a 32-byte
    // digest against a 20-byte attribute ends here.
    if (static_cast<int>(digestSize) != ASN1_STRING_length(signedDigest) ||
        CRYPTO_memcmp(digest, ASN1_STRING_get0_data(signedDigest), digestSize) != 0) {
        why = u"The signature was made over other bytes than these (its message digest does not match)";
        return false;
    }
    return true;
}

// Drops fractions of a second and takes the ticks as UTC without looking at the time's kind.
time_t UnixTime(const CDateTime& t)
{
    return static_cast<time_t>((t.Ticks() - CDateTime::UnixEpochTicks) / CDateTime::TicksPerSecond);
}

} // namespace

std::vector<uint8_t> SignDetached(const uint8_t* data, size_t size, const CPrivateKey& key,
                                  const CX509Certificate& signer, const std::vector<CX509Certificate>& chain)
{
    ClearErrorsOnExit clear;
    if (key.IsEmpty() || signer.IsEmpty())
        throw CArgumentException(key.IsEmpty() ? u"key" : u"signer", u"A signature needs a key and its certificate",
                                 QV_THROW_SITE);
    // BIO_new_mem_buf takes an int length and treats a negative one as "measure up to the
    // terminating zero", so the later cast must not overflow.
    if (size > static_cast<size_t>(INT_MAX))
        throw CArgumentOutOfRangeException(u"size", Format(u"%Iu", size), u"Too many bytes to sign", QV_THROW_SITE);
    // Holds the caller's certificates without taking references; chain must stay alive until
    // signing is done.
    BorrowedCertsPtr extra(sk_X509_new_null());
    if (!extra)
        throw std::bad_alloc();
    for (const auto& c : chain)
        if (X509* x = NativeX509(c); x && !sk_X509_push(extra.get(), x))
            throw std::bad_alloc();
    // BIO_new_mem_buf refuses a null pointer even for zero bytes, so empty input points at this
    // byte, which is not read.
    static const uint8_t kNothing = 0;
    BioPtr in(BIO_new_mem_buf(data ? data : &kNothing, static_cast<int>(size)));
    if (!in)
        throw std::bad_alloc();
    // Signed attributes are OpenSSL's default and include the signing time.
    CmsPtr cms(CMS_sign_ex(NativeX509(signer), key.GetNative()->key, extra.get(), in.get(),
                           CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP, detail::LibraryContext(), nullptr));
    // A key that does not match the signer's certificate also ends here.
    if (!cms)
        detail::ThrowOpenSslError(u"CMS_sign_ex", QV_THROW_SITE);
    // Starting from null makes OpenSSL allocate the buffer, which then has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int derSize = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derSize <= 0)
        detail::ThrowOpenSslError(u"i2d_CMS_ContentInfo", QV_THROW_SITE);
    std::vector<uint8_t> out(der, der + derSize);
    OPENSSL_free(der);
    return out;
}

// BadSignature means the signature itself failed. UntrustedSigner and Valid both mean it verified,
// and both carry the signer and any readable signing time.
DetachedSignatureCheck VerifyDetached(const uint8_t* data, size_t size, const uint8_t* signature, size_t signatureSize,
                                      const CTrustAnchors& anchors, const CDateTime& at)
{
    ClearErrorsOnExit clear;
    if (!signature || signatureSize == 0)
        return Bad(u"The signature is empty");
    if (signatureSize > static_cast<size_t>(LONG_MAX) || size > static_cast<size_t>(INT_MAX))
        return Bad(u"The signature or the signed bytes are too large");

    const unsigned char* p = signature;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signatureSize)));
    if (!cms)
        return Bad(u"The signature is not DER CMS data");
    // Decoding moves p past the structure it read, so 1004 bytes holding a 1000-byte structure are
    // refused with a count of 4.
    if (p != signature + signatureSize)
        return Bad(Format(u"The signature has %Iu bytes after its end", static_cast<size_t>(signature + signatureSize - p)));
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return Bad(u"The signature is CMS data, but not SignedData");
    if (CMS_is_detached(cms.get()) != 1)
        return Bad(u"The signature carries content of its own; a detached signature is expected");
    if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
        return Bad(u"The signature signs content of another type than data");
    // One signer exactly, so that the verdict speaks of a single certificate. The signer info is
    // borrowed from cms.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    const int signerCount = signers ? sk_CMS_SignerInfo_num(signers) : 0;
    if (signerCount != 1)
        return Bad(Format(u"The signature has %d signers; one is expected", signerCount));
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);

    std::u16string why;
    if (!DigestMatches(si, data, size, why))
        return Bad(why);
    static const uint8_t kNothing = 0;
    BioPtr content(BIO_new_mem_buf(data ? data : &kNothing, static_cast<int>(size)));
    if (!content)
        throw std::bad_alloc();
    // The signature itself; the chain is judged below, against the anchors alone.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return Bad(u"The signature does not verify: " + OpenSslReason());
    // CMS_verify is what ties signers to their certificates, so this lookup works only after it
    // has succeeded.
    BorrowedCertsPtr signerCerts(CMS_get0_signers(cms.get()));
    X509* leaf = signerCerts && sk_X509_num(signerCerts.get()) == 1 ? sk_X509_value(signerCerts.get(), 0) : nullptr;
    if (!leaf)
        return Bad(u"The signature does not carry its signer's certificate");

    DetachedSignatureCheck check;
    check.signer = WrapX509(leaf);
    check.signingTime = SigningTimeOf(si);
    // Set ahead of the chain steps, so each early return below reports an untrusted signer; only
    // the end raises it to Valid.
    check.status = DetachedSignatureStatus::UntrustedSigner;
    if (anchors.IsEmpty()) {
        check.message = anchors.GetInformation();
        return check;
    }
    // Certificates carried in the signature serve only as links for building the path; trust comes
    // from the anchors' store. The context borrows this stack and, being declared later, is
    // released before it.
    OwnedCertsPtr untrusted(CMS_get1_certs(cms.get()));
    StoreCtxPtr ctx(X509_STORE_CTX_new_ex(detail::LibraryContext(), nullptr));
    if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors.GetNativeStore(), leaf, untrusted.get()) != 1)
        detail::ThrowOpenSslError(u"X509_STORE_CTX_init", QV_THROW_SITE);
    // Without this the chain would be judged by the current clock instead of the caller's time.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), UnixTime(at));
    if (X509_verify_cert(ctx.get()) != 1) {
        check.message = Format(u"The signer '%s' does not chain to a trust anchor of %S: %S", check.signer.GetSubject(),
                               anchors.GetSettingName(),
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
        return check;
    }
    check.status = DetachedSignatureStatus::Valid;
    return check;
}

} // namespace QVCore::Security::Cryptography
