/*
 * Wraps OpenSSL's X.509 certificates and RSA keys: parsing and writing PEM and DER, reading
 * certificate fields, signing and verifying data, and issuing certificates. Each wrapper holds its
 * OpenSSL object through a shared Native, so a raw pointer is either handed over to one or given
 * an extra reference first. A wrapper may be empty, and methods that need the object check for
 * that before touching it. Unparsable input ends in a format exception, while failing OpenSSL
 * calls mostly go through ThrowOpenSslError.
 */
#include "core/x509/X509Native.h"

#include "core/base/Convert.h"
#include "core/base/Handle.h"
#include "core/base/String.h"
#include "core/crypto/OpenSslContext.h"

#include <qvmanifestsync/core/Exception.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace QVCore::Security::Cryptography {

namespace {

using BioPtr = Handle<BIO, BIO_free_all>;
using X509Ptr = Handle<X509, X509_free>;
using PkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using ExtPtr = Handle<X509_EXTENSION, X509_EXTENSION_free>;
using BnPtr = Handle<BIGNUM, BN_free>;

// Empties OpenSSL's error queue first, so that parse errors already reported by this exception do
// not surface in a later, unrelated one.
[[noreturn]] void ThrowFormat(const char16_t* what)
{
    ERR_clear_error();
    throw CFormatException(what, QV_THROW_SITE);
}

// The memory still belongs to the BIO, hence the copy; it must be taken before the BIO is freed.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// RFC 2253 prints the last entry first: a subject built as O, then CN reads "CN=...,O=...".
std::u16string NameText(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        throw std::bad_alloc();
    // RFC 2253 with UTF-8 kept as UTF-8 rather than escaped byte by byte.
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        detail::ThrowOpenSslError(u"X509_NAME_print_ex", QV_THROW_SITE);
    return FromUtf8(BioText(bio.get()));
}

// The null check matters because ASN1_TIME_to_tm takes null to mean the current time. Years in tm
// count from 1900 and months from 0, so 124 and 4 become 2024 and 5.
CDateTime FromAsn1Time(const ASN1_TIME* time)
{
    struct tm parts {};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        throw CFormatException(u"Invalid certificate validity time", QV_THROW_SITE);
    return CDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                     parts.tm_sec, DateTimeKind::Utc);
}

// Drops fractions of a second, which certificate times as written here cannot hold.
time_t ToUnixTime(const CDateTime& value)
{
    return static_cast<time_t>((value.Ticks() - CDateTime::UnixEpochTicks) / CDateTime::TicksPerSecond);
}

// The names are those by which OpenSSL looks up a digest. A value outside the enum throws instead
// of falling back to some default.
const char* DigestName(SignatureHashAlgorithm algorithm)
{
    switch (algorithm) {
    case SignatureHashAlgorithm::Sha1:
        return "SHA1";
    case SignatureHashAlgorithm::Sha256:
        return "SHA256";
    }
    throw CArgumentOutOfRangeException(u"algorithm", Format(u"%u", static_cast<uint32_t>(algorithm)),
                                       u"Unsupported signature hash algorithm", QV_THROW_SITE);
}

// The context gives OpenSSL both certificates, from which values such as "hash" and "keyid" are
// computed; what they refer to must already be set. X509_add_ext stores a copy, so the handle
// frees its own object.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
        detail::ThrowOpenSslError(u"X509_add_ext", QV_THROW_SITE);
}

} // namespace

// For a borrowed pointer: the added reference goes to the Native and the caller keeps its own.
// Null gives an empty certificate.
CX509Certificate WrapX509(X509* x509)
{
    if (!x509)
        return CX509Certificate();
    X509_up_ref(x509);
    return CX509Certificate(std::make_shared<CX509Certificate::Native>(x509));
}

// Text with a PEM header anywhere is read as PEM, and its first certificate is taken; everything
// else must be Base64 of a single DER certificate.
CX509Certificate::CX509Certificate(std::u16string_view text)
{
    const std::string narrow = ToUtf8(text);
    if (narrow.find("-----BEGIN") != std::string::npos) {
        BioPtr bio(BIO_new_mem_buf(narrow.data(), static_cast<int>(narrow.size())));
        if (!bio)
            throw std::bad_alloc();
        X509* x509 = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!x509)
            ThrowFormat(u"Invalid certificate: the PEM text holds no certificate");
        m_cert = std::make_shared<Native>(x509);
        return;
    }
    const std::vector<uint8_t> der = CConvert::FromBase64String(narrow);
    *this = FromDer(der);
}

CX509Certificate CX509Certificate::FromDer(const uint8_t* der, size_t size)
{
    // The upper limit of 1 MiB also keeps the size within the range of long, which d2i_X509 takes.
    if (size == 0 || size > 1024 * 1024)
        ThrowFormat(u"Invalid certificate: no DER data of a plausible size");
    const unsigned char* cursor = der;
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (!x509)
        ThrowFormat(u"Invalid certificate: the DER data does not parse");
    // Owned from here on, so the certificate is freed if the next check throws.
    X509Ptr owned(x509);
    // d2i_X509 moves the cursor past what it parsed. With 901 bytes holding a 900-byte certificate
    // the difference is 900, and the input is refused.
    if (static_cast<size_t>(cursor - der) != size)
        ThrowFormat(u"Invalid certificate: bytes follow the DER data");
    return CX509Certificate(std::make_shared<Native>(owned.release()));
}

void CX509Certificate::RequireCertificate() const
{
    if (!m_cert)
        throw CInvalidOperationException(u"The certificate is empty", QV_THROW_SITE);
}

// Unlike most getters, this and GetIssuer return empty text for an empty certificate instead of
// throwing.
std::u16string CX509Certificate::GetSubject() const
{
    return m_cert ? NameText(X509_get_subject_name(m_cert->x509)) : std::u16string();
}

std::u16string CX509Certificate::GetIssuer() const
{
    return m_cert ? NameText(X509_get_issuer_name(m_cert->x509)) : std::u16string();
}

CPublicKey CX509Certificate::GetPublicKey() const
{
    RequireCertificate();
    EVP_PKEY* key = X509_get_pubkey(m_cert->x509);
    if (!key)
        detail::ThrowOpenSslError(u"X509_get_pubkey", QV_THROW_SITE);
    // X509_get_pubkey returns a reference of its own, which passes to the Native, so the key can
    // outlive the certificate.
    return CPublicKey(std::make_shared<CPublicKey::Native>(key));
}

std::vector<uint8_t> CX509Certificate::GetRawData() const
{
    RequireCertificate();
    // With a null pointer i2d_X509 allocates the buffer itself, which must be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int size = i2d_X509(m_cert->x509, &der);
    if (size <= 0)
        detail::ThrowOpenSslError(u"i2d_X509", QV_THROW_SITE);
    std::vector<uint8_t> bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

std::u16string CX509Certificate::GetBase64() const
{
    return CConvert::ToBase64String(GetRawData());
}

std::string CX509Certificate::ToPem() const
{
    RequireCertificate();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), m_cert->x509) != 1)
        detail::ThrowOpenSslError(u"PEM_write_bio_X509", QV_THROW_SITE);
    return BioText(bio.get());
}

CDateTime CX509Certificate::GetNotBefore() const
{
    RequireCertificate();
    return FromAsn1Time(X509_get0_notBefore(m_cert->x509));
}

CDateTime CX509Certificate::GetNotAfter() const
{
    RequireCertificate();
    return FromAsn1Time(X509_get0_notAfter(m_cert->x509));
}

bool CX509Certificate::HasExtendedKeyUsage(std::string_view oid) const
{
    RequireCertificate();
    // Null when the extension is absent, but also when it occurs twice or does not parse; all of
    // these answer false. A certificate without the extension therefore does not count as having
    // the usage, although X.509 sets no restriction in that case.
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(m_cert->x509, NID_ext_key_usage, nullptr, nullptr));
    ERR_clear_error();
    if (!usages)
        return false;
    bool found = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
        char text[80];
        // The last argument asks for the dotted form, so oid must be given as numbers, not as a
        // name. The result is the full length needed: 79 characters fit beside the terminator,
        // while 80 or more were cut off and must not be compared.
        const int n = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, i), 1);
        found = n > 0 && n < static_cast<int>(sizeof text) && std::string_view(text, static_cast<size_t>(n)) == oid;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return found;
}

// Two empty certificates are equal, an empty one and a filled one are not. Otherwise the whole
// certificates are compared, not just their names or keys.
bool CX509Certificate::Equals(const CX509Certificate& other) const
{
    if (!m_cert || !other.m_cert)
        return !m_cert && !other.m_cert;
    return X509_cmp(m_cert->x509, other.m_cert->x509) == 0;
}

CPrivateKey CPrivateKey::GenerateRsa(unsigned bits)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(detail::LibraryContext(), nullptr, "RSA", static_cast<size_t>(bits));
    if (!key)
        detail::ThrowOpenSslError(u"EVP_PKEY_Q_keygen", QV_THROW_SITE);
    CPrivateKey result;
    result.m_key = std::make_shared<Native>(key);
    return result;
}

CPrivateKey CPrivateKey::FromPem(std::string_view pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        throw std::bad_alloc();
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, detail::LibraryContext(), nullptr);
    if (!key)
        ThrowFormat(u"Invalid private key: the PEM text holds no key");
    CPrivateKey result;
    result.m_key = std::make_shared<Native>(key);
    return result;
}

std::string CPrivateKey::ToPem() const
{
    if (!m_key)
        throw CInvalidOperationException(u"The private key is empty", QV_THROW_SITE);
    // Collects the key in OpenSSL's secure memory where that is set up; the returned string is
    // ordinary memory. No cipher is passed, so the PEM text is unencrypted and the caller has to
    // protect it.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), m_key->key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        detail::ThrowOpenSslError(u"PEM_write_bio_PKCS8PrivateKey", QV_THROW_SITE);
    return BioText(bio.get());
}

CPublicKey CPrivateKey::GetPublicKey() const
{
    if (!m_key)
        throw CInvalidOperationException(u"The private key is empty", QV_THROW_SITE);
    // Both wrappers then own a reference, and either may go first.
    EVP_PKEY_up_ref(m_key->key);
    // EVP_PKEY holds both halves; verification only ever uses the public one.
    return CPublicKey(std::make_shared<CPublicKey::Native>(m_key->key));
}

// An empty key is a caller's error and throws, whereas a key that is not RSA or a signature that
// does not match gives false.
bool VerifyData(const CPublicKey& key, SignatureHashAlgorithm algorithm, const uint8_t* data, size_t dataSize,
                const uint8_t* signature, size_t signatureSize, bool bigEndian)
{
    EVP_PKEY* pkey = NativeKey(key);
    if (!pkey)
        throw CArgumentException(u"key", u"The public key is empty", QV_THROW_SITE);
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA)
        return false;
    std::vector<uint8_t> ordered(signature, signature + signatureSize);
    // OpenSSL expects the most significant byte first, so a little-endian signature is turned
    // round: 01 02 03 becomes 03 02 01.
    if (!bigEndian)
        std::reverse(ordered.begin(), ordered.end());
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    // Belongs to ctx and is freed with it.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, DigestName(algorithm), detail::LibraryContext(), nullptr, pkey,
                                nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        detail::ThrowOpenSslError(u"EVP_DigestVerifyInit_ex", QV_THROW_SITE);
    // Returns 1 for a match, 0 or a negative value otherwise, for instance for a signature of the
    // wrong length. Both count as not verified, so compare with 1 rather than test for nonzero.
    const int result = EVP_DigestVerify(ctx.get(), ordered.data(), ordered.size(), data, dataSize);
    ERR_clear_error();
    return result == 1;
}

// Uses the same padding as VerifyData and returns the signature most significant byte first, so it
// verifies with bigEndian true.
std::vector<uint8_t> SignData(const CPrivateKey& key, SignatureHashAlgorithm algorithm, const uint8_t* data,
                              size_t dataSize)
{
    if (key.IsEmpty())
        throw CArgumentException(u"key", u"The private key is empty", QV_THROW_SITE);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit_ex(ctx.get(), &pctx, DigestName(algorithm), detail::LibraryContext(), nullptr,
                              key.GetNative()->key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        detail::ThrowOpenSslError(u"EVP_DigestSignInit_ex", QV_THROW_SITE);
    size_t size = 0;
    // Without a buffer the call only reports the largest size, 256 bytes for a 2048-bit key. The
    // second call signs and sets the actual size, to which the vector is then cut.
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, dataSize) != 1)
        detail::ThrowOpenSslError(u"EVP_DigestSign", QV_THROW_SITE);
    std::vector<uint8_t> signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, data, dataSize) != 1)
        detail::ThrowOpenSslError(u"EVP_DigestSign", QV_THROW_SITE);
    signature.resize(size);
    return signature;
}

CX509Certificate IssueCertificate(const CertificateRequest& request)
{
    if (request.subjectKey.IsEmpty())
        throw CArgumentException(u"subjectKey", u"A certificate needs a subject key", QV_THROW_SITE);
    // An empty issuer means self-signed: the subject key signs, and issuerKey is ignored.
    const bool selfSigned = request.issuer.IsEmpty();
    const CPrivateKey& signingKey = selfSigned ? request.subjectKey : request.issuerKey;
    if (signingKey.IsEmpty())
        throw CArgumentException(u"issuerKey", u"A certificate with an issuer needs the issuer's key", QV_THROW_SITE);

    X509Ptr cert(X509_new_ex(detail::LibraryContext(), nullptr));
    if (!cert)
        throw std::bad_alloc();
    X509_set_version(cert.get(), X509_VERSION_3);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        detail::ThrowOpenSslError(u"RAND_bytes", QV_THROW_SITE);
    // With the top bit clear, 0xF3 becoming 0x73, the serial fits 16 bytes in DER; otherwise a
    // leading zero byte would be added to keep it positive.
    serial[0] &= 0x7F;
    BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        detail::ThrowOpenSslError(u"BN_to_ASN1_INTEGER", QV_THROW_SITE);

    // Points into the certificate, so entries are added in place. They must be complete before the
    // issuer name is set, because a self-signed certificate copies its own subject there.
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : request.subject)
        if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
            detail::ThrowOpenSslError(u"X509_NAME_add_entry_by_txt", QV_THROW_SITE);
    X509* issuer = selfSigned ? cert.get() : request.issuer.GetNative()->x509;
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), ToUnixTime(request.notBefore)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), ToUnixTime(request.notAfter)))
        detail::ThrowOpenSslError(u"ASN1_TIME_set", QV_THROW_SITE);
    // Has to precede the extensions: the subject key identifier is a hash of this key.
    if (X509_set_pubkey(cert.get(), request.subjectKey.GetNative()->key) != 1)
        detail::ThrowOpenSslError(u"X509_set_pubkey", QV_THROW_SITE);

    AddExtension(cert.get(), issuer, NID_basic_constraints,
                 request.isCertificateAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_key_usage,
                 request.isCertificateAuthority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    // Refers to the issuer by its subject key identifier. A self-signed certificate is its own
    // issuer and does without.
    if (!selfSigned)
        AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    if (request.codeSigning)
        AddExtension(cert.get(), issuer, NID_ext_key_usage, "codeSigning");

    // Must stay the last change, since the signature covers all fields and extensions set above.
    // X509_sign returns the signature's size, so zero or less is failure.
    if (X509_sign(cert.get(), signingKey.GetNative()->key, EVP_sha256()) <= 0)
        detail::ThrowOpenSslError(u"X509_sign", QV_THROW_SITE);
    return CX509Certificate(std::make_shared<CX509Certificate::Native>(cert.release()));
}

} // namespace QVCore::Security::Cryptography
