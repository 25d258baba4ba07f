/*
 * Judges a manifest in two steps that share one object. Admit turns the signature's verdict into
 * silence, a warning or an exception, and remembers that it has warned. Accept then describes the
 * manifest in a ManifestStanding and, for a valid signature only, compares it with the entry kept
 * for its address before it records the new one. Refusals leave both steps as ToolError, whereas a
 * failure to record ends up in the standing and on the console.
 */
#include "qvsync/ManifestTrust.h"

#include "qvsync/Cli.h"
#include "qvsync/SignaturePolicy.h"

namespace qvsync {

using qvtool::Narrow;
using qvtool::ToolError;

namespace {

std::optional<std::string> Text(const std::optional<QVCore::CDateTime>& time)
{
    // An absent time stays absent instead of becoming an empty string.
    if (!time)
        return std::nullopt;
    return Narrow(time->ToString());
}

// Reduces a manifest to what the state keeps of it: its timestamp and the version of each core
// file by key. Accept compares these same two parts to tell whether anything is new.
AcceptedManifest What(const fileSynchronization::CDownloadManifest& manifest)
{
    AcceptedManifest accepted;
    accepted.timestamp = manifest.GetTimestamp();
    for (const auto& key : manifest.GetCoreFileLookupKeys())
        accepted.versions.emplace(Narrow(key), manifest.GetCoreFileDescriptor(key).GetVersion());
    return accepted;
}

} // namespace

ManifestTrust::ManifestTrust(bool requireSigned, const Console& console, std::optional<std::string> stateFolder)
    : m_requireSigned(requireSigned), m_console(console), m_stateFolder(std::move(stateFolder))
{
}

void ManifestTrust::Admit(const fileSynchronization::ManifestSignatureInfo& signature, const std::string& manifest)
{
    // m_warned goes into the decision, so a second unsigned manifest can be accepted without
    // another message.
    const auto decision = DecideManifestSignature(signature, manifest, m_requireSigned, m_warned);
    switch (decision.verdict) {
    case ManifestVerdict::Accept:
        return;
    case ManifestVerdict::AcceptWithWarning:
        m_console.Notice(decision.message);
        m_warned = true;
        return;
    case ManifestVerdict::Refuse:
        break;
    }
    // The throw stands after the switch, so a verdict that no case handles is refused too.
    throw ToolError(decision.message);
}

ManifestStanding ManifestTrust::Accept(const std::string& address, const fileSynchronization::CDownloadManifest& manifest,
                                       const fileSynchronization::ManifestSignatureInfo& signature,
                                       const QVCore::CDateTime& now)
{
    ManifestStanding standing;
    standing.timestamp = Narrow(manifest.GetTimestamp().ToString());
    standing.expires = Text(manifest.GetExpires());
    standing.signatureStatus = Narrow(fileSynchronization::ToString(signature.status));
    if (!signature.signer.empty())
        standing.signer = Narrow(signature.signer);
    standing.signingTime = Text(signature.signingTime);
    // With any other status, freshness stays unset and no state folder is even asked for.
    if (signature.status != fileSynchronization::ManifestSignatureStatus::Valid) {
        standing.signatureError = Narrow(signature.message);
        return standing;
    }

    FreshnessState state(m_stateFolder ? *m_stateFolder : FreshnessState::DefaultFolder());
    // A reference into standing, so whatever is filled in below, a recording error included,
    // reaches the caller.
    auto& freshness = standing.freshness.emplace();
    freshness.stateFile = state.File();
    // Outside the try below on purpose: a state that cannot be read must end the run and not pass
    // for a first visit.
    const auto seen = state.Find(address);
    if (seen) {
        freshness.lastAcceptedTimestamp = Narrow(seen->timestamp.ToString());
        for (const auto& [key, version] : seen->versions)
            freshness.lastAcceptedVersions.emplace(key, Narrow(version.ToString()));
    }
    if (const auto refusal = CheckFreshness(address, seen, manifest.GetTimestamp(), manifest.GetExpires(), now))
        throw ToolError(*refusal);

    const AcceptedManifest accepted = What(manifest);
    // The same manifest again changes nothing: the state is not written on every run.
    if (seen && seen->timestamp == accepted.timestamp && seen->versions == accepted.versions)
        return standing;
    try {
        // Say this manifest is of 1 June and another run records one of 2 June after the Find
        // above: Record returns false, and the check against the entry read afresh refuses ours as
        // older. That ToolError passes the handler below, which takes only FreshnessError.
        if (!state.Record(address, accepted)) {
            // Another run accepted a newer manifest from the address meanwhile.
            if (const auto refusal = CheckFreshness(address, state.Find(address), accepted.timestamp,
                                                    manifest.GetExpires(), now))
                throw ToolError(*refusal);
        }
    } catch (const FreshnessError& e) {
        freshness.error = e.what();
        m_console.Warn(std::string("the manifest is accepted, but not recorded as seen: ") + e.what());
    }
    return standing;
}

} // namespace qvsync
