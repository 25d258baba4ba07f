// What qvsync makes of the run's manifest before any work: the signature's verdict under the
// policy (SignaturePolicy), and for a validly signed manifest its freshness against what was
// accepted from its address before (Freshness), recorded as soon as it is accepted. An unsigned
// manifest is never checked against the state nor recorded: nothing proves its timestamp.
#pragma once

#include "qvsync/Freshness.h"
#include "qvsync/Report.h"

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/ManifestSignature.h>

#include <optional>
#include <string>

namespace qvsync {

class ManifestTrust {
public:
    // stateFolder: where the freshness state lies; unset, FreshnessState::DefaultFolder(), asked
    // for only when a signed manifest needs it.
    ManifestTrust(bool requireSigned, const Console& console, std::optional<std::string> stateFolder = {});

    // The verdict under the policy, for the manifest as the command line names it: raises
    // qvtool::ToolError to refuse it; warns about an unsigned one once per run.
    void Admit(const fileSynchronization::ManifestSignatureInfo& signature, const std::string& manifest);

    // For a validly signed manifest from address: refuses (qvtool::ToolError, naming both times)
    // one older than what was accepted from it before, or one that has expired at now, and
    // records it otherwise. A damaged or unreadable state raises FreshnessError. A failure to
    // record is a warning and the standing's freshness error: the manifest itself was checked,
    // and withholding its updates for it would serve no one.
    ManifestStanding Accept(const std::string& address, const fileSynchronization::CDownloadManifest& manifest,
                            const fileSynchronization::ManifestSignatureInfo& signature,
                            const QVCore::CDateTime& now = QVCore::CDateTime::UtcNow());

private:
    bool m_requireSigned;
    const Console& m_console;
    std::optional<std::string> m_stateFolder;
    bool m_warned = false;
};

} // namespace qvsync
