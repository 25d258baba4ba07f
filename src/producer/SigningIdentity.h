// Who signs what a writer makes: the key, its certificate and the certificates above it.
#pragma once

#include "core/x509/X509Certificate.h"

#include <vector>

namespace Producer {

struct SigningIdentity {
    QVCore::Security::Cryptography::CPrivateKey key;
    QVCore::Security::Cryptography::CX509Certificate certificate;
    // Intermediates (and, if wanted, the root), nearest first; they travel with the signature.
    std::vector<QVCore::Security::Cryptography::CX509Certificate> chain;
};

} // namespace Producer
