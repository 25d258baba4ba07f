/*
 * Decodes PKCS #7 signed messages with OpenSSL and checks their signatures, countersignatures, RFC
 * 3161 timestamps and certificate chains. Decode yields a message; signer infos taken from it
 * share its native object, so they stay valid after the message itself is gone. Signature checks
 * and chain checks are separate: the former hand out a signer certificate without judging it, and
 * VerifyChainAt judges a certificate at a time the caller picks. FindAttribute supplies the index
 * that the countersigner and timestamp functions take. Many entry points clear OpenSSL's error
 * queue when they return.
 */
#include "core/x509/CmsMessage.h"

#include "core/base/Handle.h"
#include "core/base/String.h"
#include "core/crypto/OpenSslContext.h"
#include "core/x509/X509Native.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <ctime>

namespace QVCore::Security::Cryptography {

// PKCS7 keeps its signed content, certificates, issuer-and-serial and signature value in public
// struct members for which OpenSSL 3.0 offers no accessor functions; those few members are read
// directly here, everything else goes through accessors.

struct CCmsSignedMessage::Native {
    // Owned from construction on and freed once, which is why copying is deleted; sharing goes
    // through shared_ptr instead.
    PKCS7* p7 = nullptr;
    explicit Native(PKCS7* owned) : p7(owned) {}
    ~Native() { PKCS7_free(p7); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
};

struct CCmsSignerInfo::Native {
    std::shared_ptr<CCmsSignedMessage::Native> message; // keeps a borrowed signer info alive
    std::shared_ptr<Native> parent;                     // the same for a decoded countersigner
    PKCS7_SIGNER_INFO* si = nullptr;
    // True only for a signer info decoded from an attribute. One taken from a message belongs to
    // that message's PKCS7, and freeing it here would free it twice.
    bool owned = false;
    ~Native()
    {
        if (owned)
            PKCS7_SIGNER_INFO_free(si);
    }
};

namespace {

using BioPtr = Handle<BIO, BIO_free>;
using Pkcs7Ptr = Handle<PKCS7, PKCS7_free>;
using TstInfoPtr = Handle<TS_TST_INFO, TS_TST_INFO_free>;
using MdPtr = Handle<EVP_MD, EVP_MD_free>;
using MdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using StorePtr = Handle<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Handle<X509_STORE_CTX, X509_STORE_CTX_free>;
using SigPtr = Handle<X509_SIG, X509_SIG_free>;

// Frees the certificates along with the stack, whereas FreeBareX509Stack frees only the stack. The
// bare form is for stacks whose certificates belong to someone else, such as those from
// PKCS7_get0_signers.
void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
void FreeTypeStack(STACK_OF(ASN1_TYPE) * s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
void FreeBareX509Stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using X509StackPtr = Handle<STACK_OF(X509), FreeX509Stack>;
using BareX509StackPtr = Handle<STACK_OF(X509), FreeBareX509Stack>;
using TypeStackPtr = Handle<STACK_OF(ASN1_TYPE), FreeTypeStack>;

// OpenSSL's queued errors say nothing that the answers here do not; keep the queue clean.
struct ErrorQueueGuard {
    // Clears the thread's whole queue, including errors that were there before the guarded
    // function was called.
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

CX509Certificate Wrap(X509* x509)
{
    // A null pointer becomes an empty certificate instead of reaching WrapX509.
    return x509 ? WrapX509(x509) : CX509Certificate();
}

X509* NativeOf(const CX509Certificate& c) { return NativeX509(c); }

std::string OidText(const ASN1_OBJECT* obj)
{
    if (!obj)
        return {};
    char buffer[128];
    // The last argument asks for dotted numbers even when OpenSSL knows a name, so results can be
    // compared with OID strings. The return value is the full length needed, so a value of 128 or
    // more means the text was cut, and nothing is returned rather than a wrong OID.
    const int n = OBJ_obj2txt(buffer, sizeof buffer, obj, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof buffer))
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::optional<CDateTime> FromAsn1Time(const ASN1_TIME* t)
{
    struct tm tm {};
    // The null test is needed because ASN1_TIME_to_tm takes null to mean the current time, which
    // would pass for a real one.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const time_t secs = timegm(&tm);
    try {
        return CDateTime(CDateTime::UnixEpochTicks + static_cast<int64_t>(secs) * CDateTime::TicksPerSecond,
                         DateTimeKind::Utc);
    } catch (const CException&) {
        return std::nullopt;
    }
}

time_t ToTimeT(const CDateTime& t)
{
    // The inverse of FromAsn1Time. Integer division drops fractions, so 1.5 seconds after the
    // epoch becomes 1.
    return static_cast<time_t>((t.Ticks() - CDateTime::UnixEpochTicks) / CDateTime::TicksPerSecond);
}

// The digest named by an algorithm identifier, from the library's own context.
MdPtr FetchDigest(const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    // The identifier is turned into OpenSSL's short name, such as SHA256, because fetching goes by
    // name. An algorithm that is unknown or is no digest gives a null handle, which callers must
    // test.
    const int nid = OBJ_obj2nid(obj);
    if (nid == NID_undef)
        return nullptr;
    return MdPtr(EVP_MD_fetch(detail::LibraryContext(), OBJ_nid2sn(nid), nullptr));
}

bool Digest(const EVP_MD* md, const unsigned char* data, size_t size, std::vector<uint8_t>& out)
{
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data, size, buffer, &n, md, nullptr) != 1)
        return false;
    // Assigned only after success, so out keeps its old contents when hashing fails.
    out.assign(buffer, buffer + n);
    return true;
}

bool SameBytes(const std::vector<uint8_t>& a, const unsigned char* b, size_t bSize)
{
    // The lengths must be compared first, since CRYPTO_memcmp reads bSize bytes from both sides.
    return a.size() == bSize && CRYPTO_memcmp(a.data(), b, bSize) == 0;
}

// The signed content of an Authenticode message: the inner SEQUENCE's contents without its own
// tag and length, which is what the message digest covers.
bool SignedContent(const PKCS7* p7, const unsigned char*& data, long& size)
{
    // The members of d share storage in a union, so the type must be tested before d.sign is read.
    if (!PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents)
        return false;
    const PKCS7* inner = p7->d.sign->contents;
    if (PKCS7_type_is_data(inner) || !inner->d.other || inner->d.other->type != V_ASN1_SEQUENCE)
        return false;
    const ASN1_STRING* seq = inner->d.other->value.sequence;
    // ASN1_get_object moves p past the tag and length, so afterwards it points at the contents. It
    // must be a separate variable, because the start is needed again for the bound.
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    long length = 0;
    int tag = 0;
    int cls = 0;
    const int ret = ASN1_get_object(&p, &length, &tag, &cls, ASN1_STRING_length(seq));
    // Bit 0x80 reports a malformed header. The contents must also fit in what the header leaves:
    // for the bytes 30 03 02 01 05 the total is 5, the header 2 and the length 3, so 3 > 5 - 2 is
    // false and data points at 02.
    if ((ret & 0x80) || tag != V_ASN1_SEQUENCE || length > ASN1_STRING_length(seq) - (p - ASN1_STRING_get0_data(seq)))
        return false;
    // The pointer is borrowed from p7 and is valid only as long as that structure lives.
    data = p;
    size = length;
    return true;
}

uint32_t ChainErrorOf(int error)
{
    // Folds OpenSSL's detailed codes into broader flags that can be combined with OR. Codes not
    // listed fall to the default, so a new or rare error is still reported as a problem.
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return ChainError::NotTimeValid;
    case X509_V_ERR_CERT_REVOKED:
        return ChainError::Revoked;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return ChainError::NotSignatureValid;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_REJECTED:
        return ChainError::NotValidForUsage;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return ChainError::UntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return ChainError::RevocationStatusUnknown;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return ChainError::PartialChain;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return ChainError::InvalidBasicConstraints;
    default:
        return ChainError::InvalidExtension;
    }
}

int ErrorsIndex()
{
    // The slot is registered once, on first use; a function-local static makes that happen only
    // once even with several threads.
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Records each problem and lets OpenSSL go on, so that a chain with several problems reports
// them all; VerifyChainAt refuses the chain whenever anything was recorded.
int CollectChainErrors(int ok, X509_STORE_CTX* ctx)
{
    // OpenSSL also calls this for certificates that pass, with ok set to 1, and those must not add
    // a flag.
    if (!ok) {
        auto* errors = static_cast<uint32_t*>(X509_STORE_CTX_get_ex_data(ctx, ErrorsIndex()));
        if (errors)
            *errors |= ChainErrorOf(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

} // namespace

// Builds a chain from certificate to a trust anchor and reports what is wrong with it as of the
// given time. A setup failure sets lastError and returns early; once verification has run, built
// is true and the findings are in errorStatus, so a caller has to look at both.
CmsChainResult VerifyChainAt(const CX509Certificate& certificate, const CCmsCertificateList& untrusted,
                             const CDateTime& time, CmsChainPolicy policy)
{
    ErrorQueueGuard guard;
    CmsChainResult result;
    // Without anchors the store stays empty, so that no chain can end in trust.
    std::u16string noAnchors;
    StorePtr store(NewTrustAnchorStore(noAnchors));
    if (!store)
        store.reset(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new_ex(detail::LibraryContext(), nullptr));
    BareX509StackPtr chainCerts(sk_X509_new_null());
    if (!store || !ctx || !chainCerts || !NativeOf(certificate)) {
        result.lastError = 0x80004005u;
        return result;
    }
    // These only help to fill the gap between the certificate and an anchor; being in this list
    // earns no trust. The stack borrows the pointers, so untrusted must keep its certificates
    // until verification is over.
    for (const auto& c : untrusted) {
        if (NativeOf(c))
            sk_X509_push(chainCerts.get(), NativeOf(c));
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), NativeOf(certificate), chainCerts.get()) != 1) {
        result.lastError = 0x80004005u;
        return result;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Validity is judged at this time instead of now, so a certificate that has since expired can
    // still pass for an older signature.
    X509_VERIFY_PARAM_set_time(param, ToTimeT(time));
    uint32_t errors = 0;
    // The context stores only the address of errors, a local variable, and the callback writes
    // through it. This must be set before X509_verify_cert runs.
    X509_STORE_CTX_set_ex_data(ctx.get(), ErrorsIndex(), &errors);
    X509_STORE_CTX_set_verify_cb(ctx.get(), CollectChainErrors);
    const int verified = X509_verify_cert(ctx.get());
    result.built = true;
    // The callback makes verification go on after a problem, so errors is the main verdict. A
    // failure that never reached the callback would leave it at zero and look like success, hence
    // the fallback to the context's own code.
    if (verified != 1 && errors == 0)
        errors = ChainErrorOf(X509_STORE_CTX_get_error(ctx.get()));
    result.errorStatus = errors;
    // Both policies accept a sound chain to an anchor whatever the signer's purpose, so that a
    // publisher pins its own root rather than relying on key usages.
    (void)policy;
    result.policyError = 0;
    return result;
}

// The index counts within the chosen set only. DecodeAttributeAsSignerInfo and
// VerifyRfc3161Timestamp read the unsigned attributes, so they need an index found with
// authenticated false; one from the signed set would lead to an unrelated attribute.
std::optional<size_t> CCmsSignerInfo::FindAttribute(std::string_view oid, bool authenticated) const
{
    if (!m_native)
        return std::nullopt;
    const STACK_OF(X509_ATTRIBUTE)* attrs =
        authenticated ? PKCS7_get_signed_attributes(m_native->si) : PKCS7_get_attributes(m_native->si);
    // A signer without attributes of this kind may have no stack at all, which counts as zero
    // entries.
    const int n = attrs ? sk_X509_ATTRIBUTE_num(attrs) : 0;
    for (int i = 0; i < n; ++i) {
        if (OidText(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attrs, i))) == oid)
            return static_cast<size_t>(i);
    }
    return std::nullopt;
}

// Turns an unsigned attribute into a signer info of its own, which is how a countersignature is
// carried. An index out of range, or a value that is not a sequence or does not decode, gives an
// empty object.
CCmsSignerInfo CCmsSignerInfo::DecodeAttributeAsSignerInfo(size_t index) const
{
    ErrorQueueGuard guard;
    if (!m_native)
        return {};
    const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_attributes(m_native->si);
    if (!attrs || index >= static_cast<size_t>(sk_X509_ATTRIBUTE_num(attrs)))
        return {};
    // An attribute holds a set of values; only the first is used.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(sk_X509_ATTRIBUTE_value(attrs, static_cast<int>(index)), 0);
    if (!value || value->type != V_ASN1_SEQUENCE)
        return {};
    const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
    PKCS7_SIGNER_INFO* si = d2i_PKCS7_SIGNER_INFO(nullptr, &p, ASN1_STRING_length(value->value.sequence));
    if (!si)
        return {};
    auto native = std::make_shared<Native>();
    native->message = m_native->message;
    native->parent = m_native;
    native->si = si;
    // d2i allocated a new structure that no message owns, so this object has to free it.
    native->owned = true;
    return CCmsSignerInfo(std::move(native));
}

std::optional<CDateTime> CCmsSignerInfo::GetSigningTime() const
{
    if (!m_native)
        return std::nullopt;
    const ASN1_TYPE* t = PKCS7_get_signed_attribute(m_native->si, NID_pkcs9_signingTime);
    // Both accepted types are ASN1_STRING pointers in the same union, so reading utctime below
    // works for either one.
    if (!t || (t->type != V_ASN1_UTCTIME && t->type != V_ASN1_GENERALIZEDTIME))
        return std::nullopt;
    ErrorQueueGuard guard;
    return FromAsn1Time(t->value.utctime);
}

CX509Certificate CCmsSignerInfo::FindCertificate(const CCmsCertificateList& store) const
{
    if (!m_native || !m_native->si->issuer_and_serial)
        return {};
    const PKCS7_ISSUER_AND_SERIAL* ias = m_native->si->issuer_and_serial;
    // A serial number is unique only within one issuer, so both must match. Empty certificates in
    // the list are passed over, and the first match wins.
    for (const auto& c : store) {
        X509* x = NativeOf(c);
        if (x && X509_NAME_cmp(X509_get_issuer_name(x), ias->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(x), ias->serial) == 0)
            return c;
    }
    return {};
}

// A copy of the raw signature value, empty when there is none. Countersignatures and timestamps
// are made over exactly these bytes.
std::vector<uint8_t> CCmsSignerInfo::GetEncryptedDigest() const
{
    if (!m_native || !m_native->si->enc_digest)
        return {};
    const ASN1_OCTET_STRING* s = m_native->si->enc_digest;
    return std::vector<uint8_t>(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
}

// Two links have to hold: the signed attributes must contain the digest of signer's signature
// value, and the countersigner's key must have signed those attributes. Without the first, a
// genuine countersignature could be moved from one signature to another. The certificate's chain
// is not judged here.
bool CCmsSignerInfo::VerifyAsCountersignatureOf(const CCmsSignerInfo& signer, const CX509Certificate& certificate) const
{
    ErrorQueueGuard guard;
    X509* x = NativeOf(certificate);
    if (!m_native || signer.IsEmpty() || !x || !m_native->si->enc_digest)
        return false;
    X509_ALGOR* digestAlg = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(m_native->si, nullptr, &digestAlg, nullptr);
    MdPtr md = digestAlg ? FetchDigest(digestAlg) : nullptr;
    STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_signed_attributes(m_native->si);
    // The digest of the countersigned value is found in the signed attributes, so without them
    // there is nothing to compare.
    if (!md || !attrs || sk_X509_ATTRIBUTE_num(attrs) == 0)
        return false;

    const auto signedValue = signer.GetEncryptedDigest();
    std::vector<uint8_t> expected;
    ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(attrs);
    if (!messageDigest || !Digest(md.get(), signedValue.data(), signedValue.size(), expected) ||
        !SameBytes(expected, ASN1_STRING_get0_data(messageDigest), static_cast<size_t>(ASN1_STRING_length(messageDigest))))
        return false;

    // The signature covers the DER of the attributes as a SET.
    unsigned char* der = nullptr;
    // The message stores the attributes under a different tag, so they have to be encoded again as
    // a SET. PKCS7_ATTR_VERIFY keeps them in the order received, since sorting them could change
    // the bytes that were signed. OpenSSL allocates der because it starts as null.
    const int derSize =
        ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs), &der, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (derSize <= 0)
        return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const ASN1_OCTET_STRING* sig = m_native->si->enc_digest;
    // The && chain puts the outcome in ok instead of returning early, so der is freed on every
    // path.
    const bool ok = ctx &&
                    EVP_DigestVerifyInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md.get()), detail::LibraryContext(),
                                            nullptr, X509_get0_pubkey(x), nullptr) == 1 &&
                    EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig)),
                                     der, static_cast<size_t>(derSize)) == 1;
    OPENSSL_free(der);
    return ok;
}

std::optional<CCmsSignedMessage> CCmsSignedMessage::Decode(const uint8_t* data, size_t size)
{
    ErrorQueueGuard guard;
    // d2i_PKCS7 takes a long, so a larger size must be refused before the cast.
    if (!data || size == 0 || size > static_cast<size_t>(LONG_MAX))
        return std::nullopt;
    // d2i moves the pointer it is given, hence the local variable.
    const unsigned char* p = data;
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(size));
    if (!p7)
        return std::nullopt;
    // Copies of the message and its signer infos share this one native object; the last to go
    // frees the PKCS7.
    return CCmsSignedMessage(std::make_shared<Native>(p7));
}

bool CCmsSignedMessage::IsSignedData() const
{
    // The type alone is not enough, since a message can name the type and carry no content, which
    // leaves d.sign null.
    return PKCS7_type_is_signed(m_native->p7) && m_native->p7->d.sign;
}

std::string CCmsSignedMessage::GetInnerContentType() const
{
    if (!IsSignedData() || !m_native->p7->d.sign->contents)
        return {};
    return OidText(m_native->p7->d.sign->contents->type);
}

size_t CCmsSignedMessage::GetSignerCount() const
{
    if (!IsSignedData())
        return 0;
    const STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(m_native->p7);
    return sis ? static_cast<size_t>(sk_PKCS7_SIGNER_INFO_num(sis)) : 0;
}

CCmsSignerInfo CCmsSignedMessage::GetSignerInfo(size_t index) const
{
    // The count is zero for anything but signed data, so this one test covers that case as well.
    if (index >= GetSignerCount())
        return {};
    auto native = std::make_shared<CCmsSignerInfo::Native>();
    // The signer info below is borrowed from the message, and this shared pointer keeps it alive.
    // The flag owned stays false for the same reason.
    native->message = m_native;
    native->si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(m_native->p7), static_cast<int>(index));
    return CCmsSignerInfo(std::move(native));
}

CCmsCertificateList CCmsSignedMessage::GetCertificates() const
{
    CCmsCertificateList out;
    // Certificates are optional in a message, so a missing list is an empty answer and not an
    // error.
    if (!IsSignedData() || !m_native->p7->d.sign->cert)
        return out;
    const STACK_OF(X509)* certs = m_native->p7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i)
        out.push_back(Wrap(sk_X509_value(certs, i)));
    return out;
}

// Checks the signatures against the message's own content and returns the first signer's
// certificate. That certificate must be inside the message, as no others are offered to OpenSSL.
// The output is written only on success.
bool CCmsSignedMessage::VerifySignature(CX509Certificate& signer) const
{
    ErrorQueueGuard guard;
    const unsigned char* content = nullptr;
    long contentSize = 0;
    if (GetSignerCount() == 0 || !SignedContent(m_native->p7, content, contentSize))
        return false;
    // The buffer wraps the bytes without copying them; they belong to m_native, which outlives
    // this call. They are passed explicitly because the digest covers the contents without the tag
    // and length that the message stores.
    BioPtr in(BIO_new_mem_buf(content, static_cast<int>(contentSize)));
    if (!in)
        return false;
    // Chains are judged by the callers, at the time they choose.
    if (PKCS7_verify(m_native->p7, nullptr, nullptr, in.get(), nullptr, PKCS7_NOVERIFY) != 1)
        return false;
    // OpenSSL returns a new stack holding certificates that still belong to the message, so only
    // the stack is freed.
    BareX509StackPtr signers(PKCS7_get0_signers(m_native->p7, nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) < 1)
        return false;
    signer = Wrap(sk_X509_value(signers.get(), 0));
    return true;
}

// Reads the file digest and its algorithm from the signed content. It does not check the
// signature, which is the job of VerifySignature, and comparing the digest with a file is up to
// the caller.
bool CCmsSignedMessage::DecodeIndirectDataDigest(std::vector<uint8_t>& digest, std::string& algorithmOid) const
{
    ErrorQueueGuard guard;
    const unsigned char* content = nullptr;
    long contentSize = 0;
    if (!SignedContent(m_native->p7, content, contentSize))
        return false;
    // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
    const ASN1_STRING* whole = m_native->p7->d.sign->contents->d.other->value.sequence;
    // Parsing starts again at the whole sequence with its header, which d2i_ASN1_SEQUENCE_ANY
    // needs; the call to SignedContent above serves to confirm the shape, so the members read here
    // are known to be set.
    const unsigned char* p = ASN1_STRING_get0_data(whole);
    TypeStackPtr fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(whole)));
    if (!fields || sk_ASN1_TYPE_num(fields.get()) < 2)
        return false;
    const ASN1_TYPE* digestInfo = sk_ASN1_TYPE_value(fields.get(), 1);
    if (digestInfo->type != V_ASN1_SEQUENCE)
        return false;
    const unsigned char* q = ASN1_STRING_get0_data(digestInfo->value.sequence);
    // A DigestInfo is an algorithm identifier followed by an octet string, the same layout as
    // X509_SIG, so that decoder fits.
    SigPtr sig(d2i_X509_SIG(nullptr, &q, ASN1_STRING_length(digestInfo->value.sequence)));
    if (!sig)
        return false;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_get0(sig.get(), &alg, &value);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const std::string oid = OidText(obj);
    if (oid.empty() || !value)
        return false;
    // Both outputs are set after the last check, so a failure leaves them untouched. The bytes are
    // copied because sig is freed on return.
    digest.assign(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    algorithmOid = oid;
    return true;
}

// Decodes the token in the given unsigned attribute of signer, ties it to that signer's signature
// value, and checks the token's own signature. The result carries the stamped time and the
// certificates a caller needs to judge the timestamp's signer, which is not done here.
std::optional<CmsTimestamp> CCmsSignedMessage::VerifyRfc3161Timestamp(const CCmsSignerInfo& signer, size_t index) const
{
    ErrorQueueGuard guard;
    if (signer.IsEmpty())
        return std::nullopt;
    const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_attributes(signer.GetNative()->si);
    if (!attrs || index >= static_cast<size_t>(sk_X509_ATTRIBUTE_num(attrs)))
        return std::nullopt;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(sk_X509_ATTRIBUTE_value(attrs, static_cast<int>(index)), 0);
    if (!value || value->type != V_ASN1_SEQUENCE)
        return std::nullopt;
    const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(value->value.sequence)));
    if (!token || !PKCS7_type_is_signed(token.get()) || !token->d.sign)
        return std::nullopt;
    // Gives null when the token's content is not timestamp information, so other signed messages
    // are turned away here.
    TstInfoPtr tst(PKCS7_to_TS_TST_INFO(token.get()));
    if (!tst)
        return std::nullopt;

    // The token must stamp this signer's signature value.
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    // The token names the digest it used, which need not be the one the signer used.
    MdPtr md = imprint ? FetchDigest(TS_MSG_IMPRINT_get_algo(imprint)) : nullptr;
    const auto signedValue = signer.GetEncryptedDigest();
    std::vector<uint8_t> expected;
    const ASN1_OCTET_STRING* stamped = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
    // A token made for another signature holds a different imprint and fails here, even when its
    // own signature is good.
    if (!md || !stamped || !Digest(md.get(), signedValue.data(), signedValue.size(), expected) ||
        !SameBytes(expected, ASN1_STRING_get0_data(stamped), static_cast<size_t>(ASN1_STRING_length(stamped))))
        return std::nullopt;

    // The token carries its content inside itself, so no separate data is passed, unlike in
    // VerifySignature.
    if (PKCS7_verify(token.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1)
        return std::nullopt;
    BareX509StackPtr signers(PKCS7_get0_signers(token.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) < 1)
        return std::nullopt;
    // This is the time stated in the signed token; one that cannot be converted rejects the
    // timestamp.
    const auto time = FromAsn1Time(TS_TST_INFO_get_time(tst.get()));
    if (!time)
        return std::nullopt;
    CmsTimestamp out;
    out.time = *time;
    out.signer = Wrap(sk_X509_value(signers.get(), 0));
    // The list is optional, so a token without one still succeeds with an empty collection.
    if (const STACK_OF(X509)* certs = token->d.sign->cert) {
        for (int i = 0; i < sk_X509_num(certs); ++i)
            out.certificates.push_back(Wrap(sk_X509_value(certs, i)));
    }
    return out;
}

// Decodes and verifies in one call, with one code for a message that is not signed data and
// another for a signature that does not hold. The index is ignored, and the certificate comes from
// the first signer. As VerifySignature accepts only a sequence as content, a message signing plain
// data ends in the second code.
bool CCmsMessage::TryVerifySigningCertificateFromMessage(const uint8_t* message, size_t size, uint32_t /*index*/,
                                                         CX509Certificate& certificate, uint32_t* lastError)
{
    const auto decoded = CCmsSignedMessage::Decode(message, size);
    if (!decoded || !decoded->IsSignedData()) {
        // The error output is optional, and it is left alone on success, so callers must go by the
        // return value.
        if (lastError)
            *lastError = 0x8009310Bu;
        return false;
    }
    CX509Certificate signer;
    if (!decoded->VerifySignature(signer)) {
        if (lastError)
            *lastError = 0x80090006u;
        return false;
    }
    certificate = signer;
    return true;
}

} // namespace QVCore::Security::Cryptography
