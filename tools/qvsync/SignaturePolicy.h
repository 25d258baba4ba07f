// Whether qvsync goes on with a manifest, given its signature's verdict: a signature that is
// there is always checked and a bad one always refused; an absent one is refused when signed
// manifests are required (--require-signed-manifest, or the configuration's setting), else
// accepted with one warning per run. Pure: no output, no state.
#pragma once

#include <qvmanifestsync/ManifestSignature.h>

#include <string>

namespace qvsync {

enum class ManifestVerdict { Accept, AcceptWithWarning, Refuse };

struct ManifestDecision {
    ManifestVerdict verdict = ManifestVerdict::Refuse;
    // The warning or the refusal, one line without the program's name; empty for Accept.
    std::string message;
};

// manifest: the address as qvsync names it. warnedBefore: this run already warned about an
// unsigned manifest, so it is accepted without another warning.
ManifestDecision DecideManifestSignature(const fileSynchronization::ManifestSignatureInfo& signature,
                                         const std::string& manifest, bool requireSigned, bool warnedBefore);

} // namespace qvsync
