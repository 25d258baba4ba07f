// Chains from a certificate to the trust anchors that the setting QV_TRUSTED_ROOTS names: a PEM
// bundle file, a folder of PEM files, or "system" for OpenSSL's default store. Unset: no anchors.
#pragma once

#include "core/x509/X509Certificate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QVCore::Security::Cryptography {

// Bit values as the platform's chain status flags number them.
enum class X509ChainStatusFlags : uint32_t {
    NoError = 0,
    NotTimeValid = 0x1,
    Revoked = 0x4,
    NotSignatureValid = 0x8,
    NotValidForUsage = 0x10,
    UntrustedRoot = 0x20,
    RevocationStatusUnknown = 0x40,
    Cyclic = 0x80,
    InvalidExtension = 0x100,
    InvalidPolicyConstraints = 0x200,
    InvalidBasicConstraints = 0x400,
    InvalidNameConstraints = 0x800,
    HasNotSupportedNameConstraint = 0x1000,
    HasNotDefinedNameConstraint = 0x2000,
    HasNotPermittedNameConstraint = 0x4000,
    HasExcludedNameConstraint = 0x8000,
    PartialChain = 0x10000,
};
constexpr X509ChainStatusFlags operator|(X509ChainStatusFlags a, X509ChainStatusFlags b)
{
    return static_cast<X509ChainStatusFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

struct X509ChainStatus {
    X509ChainStatusFlags flags = X509ChainStatusFlags::NoError;
    // Why, in words: OpenSSL's verification text, or what is missing.
    std::u16string information;
};

namespace X509ChainStatusFlagsExt {
// "NoError", or the names of the set flags joined by ", " ("NotTimeValid, UntrustedRoot").
std::u16string ToString(X509ChainStatusFlags flags);
// The flag names, then " (information)" when there is any.
std::u16string ToString(const X509ChainStatus& status);
} // namespace X509ChainStatusFlagsExt

// The setting's name and the words for "system".
inline constexpr const char* kTrustedRootsSetting = "QV_TRUSTED_ROOTS";

// Why QV_TRUSTED_ROOTS gives no trust anchors (unset, naming nothing that exists, or naming no
// certificate), or the empty text when it gives some.
std::u16string TrustAnchorsProblem();

class CX509Chain {
public:
    // useMachineContext has no meaning here: there is one set of anchors, the setting's.
    explicit CX509Chain(bool useMachineContext = true);
    // extraCertificates: untrusted certificates from which the chain may be built.
    explicit CX509Chain(std::vector<CX509Certificate> extraCertificates);

    // True when OpenSSL builds and verifies a chain from certificate to an anchor now. Revocation
    // is not checked: mode 0 is the only one; any other raises CNotSupportedException. A
    // certificate that is not itself an anchor never trusts itself.
    bool Build(const CX509Certificate& certificate, int revocationMode = 0);
    const X509ChainStatus& GetStatus() const noexcept { return m_status; }
    // The chain of the last successful Build, the certificate first, the anchor last.
    const std::vector<CX509Certificate>& GetChainElements() const noexcept { return m_elements; }

private:
    std::vector<CX509Certificate> m_extra;
    X509ChainStatus m_status;
    std::vector<CX509Certificate> m_elements;
};

} // namespace QVCore::Security::Cryptography
