// The detached signature of a download manifest: `manifest sign` writes MANIFEST.p7s (and, with
// --expires, sets the manifest's expires first, since the signature covers the exact bytes), and
// `manifest check` reports the signature it finds beside a manifest.
#pragma once

#include "qvsync/Cli.h"

#include <qvmanifestsync/core/DateTime.h>

#include <string>

namespace qvpack {

// manifest sign MANIFEST --key KEY --cert CERTS [--expires DURATION|DATE]
void CommandManifestSign(const qvtool::Args& args, std::string& out);

// A duration after now ("7d", "12h", "30m", "45s", "2w") or a round-trip date; anything else is
// a usage error.
QVCore::CDateTime ParseExpiry(const std::string& text, const QVCore::CDateTime& now);

// The manifest text with its root element's expires attribute set to expires (replaced when
// there is one, else added after the root's last attribute); nothing else changes.
std::string WithExpiry(const std::string& manifestText, const QVCore::CDateTime& expires);

struct SignatureCheck {
    std::string text; // one line, without its line break
    bool problem = false;
};

// What MANIFEST.p7s says about the manifest beside it: none, valid (signer, signing time and
// expiry), or why it is refused (a problem).
SignatureCheck CheckManifestSignature(const std::string& manifestPath);

} // namespace qvpack
