// The OpenSSL objects behind certificates and keys, for the core layer only (Authenticode, chains).
#pragma once

#include "core/x509/X509Certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace QVCore::Security::Cryptography {

struct CX509Certificate::Native {
    X509* x509 = nullptr;
    explicit Native(X509* owned) : x509(owned) {}
    ~Native() { X509_free(x509); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
};

struct CPublicKey::Native {
    EVP_PKEY* key = nullptr;
    explicit Native(EVP_PKEY* owned) : key(owned) {}
    ~Native() { EVP_PKEY_free(key); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
};

struct CPrivateKey::Native {
    EVP_PKEY* key = nullptr;
    explicit Native(EVP_PKEY* owned) : key(owned) {}
    ~Native() { EVP_PKEY_free(key); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
};

// Borrowed pointer; the certificate keeps it alive. Null for the empty certificate.
inline X509* NativeX509(const CX509Certificate& cert)
{
    return cert.GetNative() ? cert.GetNative()->x509 : nullptr;
}
// Takes a new reference to x509 (the caller keeps its own).
CX509Certificate WrapX509(X509* x509);
inline EVP_PKEY* NativeKey(const CPublicKey& key) { return key.GetNative() ? key.GetNative()->key : nullptr; }

// A new store holding the trust anchors that QV_TRUSTED_ROOTS names, for chains judged at a time
// of the caller's choosing (Authenticode); the caller frees it. Nullptr, with why in information,
// when there are none.
X509_STORE* NewTrustAnchorStore(std::u16string& information);

} // namespace QVCore::Security::Cryptography
