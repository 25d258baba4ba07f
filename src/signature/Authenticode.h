// The publisher check of plain files: a valid Authenticode signature by an allowed publisher.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace authenticode {

// Result codes of IsSignedByOneOf.
enum SignatureCheckResult : int32_t {
    SignatureInvalid = 0,     // present but failed verification
    SignedByAllowed = 1,      // verified and made by an allowed publisher
    NotSignedByAllowed = 2,   // no usable signature, unsupported file, or a publisher not listed
    SignerUnavailable = 3,    // the file could not be queried for its signer
};

// (issuer name, subject name); an empty member matches any certificate.
using AllowedSigner = std::pair<std::u16string, std::u16string>;
using AllowedSigners = std::vector<AllowedSigner>;

// The publishers whose signatures are accepted.
const AllowedSigners& GetAllowedSigners();

// Picks the verifier by the operating system's version and checks path against the allow-list.
// Failures of the system raised by the verifiers propagate.
int32_t IsSignedByOneOf(const std::u16string& path);

bool MatchesAllowList(const AllowedSigners& allowList, const std::u16string& subject, const std::u16string& issuer);

// True when certificateName (RFC 2253) has a common name equal to listedName, exactly.
bool SignerNameMatches(const std::u16string& certificateName, const std::u16string& listedName);

} // namespace authenticode
