// A throw-away PKI made at run time (nothing of it is ever stored as a key file unless a tool
// asks): a root, an intermediate, signers under each, a signer of another root and an expired one.
#pragma once

#include "producer/SigningIdentity.h"

#include <string>

namespace Producer {

struct TestPki {
    SigningIdentity root;
    SigningIdentity intermediate;
    // Under the intermediate; chain = {intermediate}.
    SigningIdentity signer;
    // Directly under the root; chain empty.
    SigningIdentity rootSigner;
    SigningIdentity otherRoot;
    // Under otherRoot, which is no anchor.
    SigningIdentity untrustedSigner;
    // Under the root, validity ended yesterday.
    SigningIdentity expiredSigner;
    // Under an intermediate of the same name as `intermediate`, issued by otherRoot.
    SigningIdentity foreignSigner;

    static TestPki Create();
    // PEM of the root: what QV_TRUSTED_ROOTS names.
    std::string AnchorsPem() const;
};

} // namespace Producer
