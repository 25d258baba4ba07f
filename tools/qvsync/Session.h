// One run of qvsync against the library: the settings, the manifest, the synchronizer over it,
// the local copies of the components and how each stands.
#pragma once

#include "qvsync/ManifestSource.h"
#include "qvsync/ManifestTrust.h"
#include "qvsync/Options.h"
#include "qvsync/Report.h"
#include "qvsync/Transfer.h"

#include <qvmanifestsync/CoreFileDesc.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/ManifestSynchronizer.h>
#include <qvmanifestsync/PatchDeltaModel.h>

#include <memory>
#include <string>
#include <vector>

namespace qvsync {

class Session {
public:
    // Sets up tracing and trust, loads the manifest (fetching it and its signature through
    // transfer when remote) once its signature and freshness let it through.
    Session(const Options& options, const Console& console, Transfer& transfer);

    const Options& Opts() const { return m_options; }
    const Console& Out() const { return m_console; }
    const ManifestSource& Source() const { return *m_source; }
    const ManifestStanding& Standing() const { return m_standing; }
    const std::string& LocalFolder() const { return m_localFolder; }
    manifestSynchronization::CQVManifestSynchronizer& Sync() { return *m_sync; }
    const fileSynchronization::CFileSynchronizer& Files() const { return *m_files; }
    const fileSynchronization::CCoreFileDesc& Descriptor(const std::string& key) const;

    // The keys named on the command line (each known to the manifest), or every component's,
    // sorted.
    std::vector<std::string> Keys() const;
    // The local copy of a component: --file, or the folder joined with its name, which must be
    // a plain file name.
    std::string LocalPath(const std::string& key) const;

    // What the local copy is and what to do about it. With VersionCheck::Full (status, update)
    // a copy with a damaged part has no version and is replaced whole; apply reads the signed
    // version only, since the synchronization checks every part of the copy itself.
    // The chain that the status tells of is put into chain, when given, for the caller to apply.
    FileStatus Status(const std::string& key,
                      fileSynchronization::VersionCheck check = fileSynchronization::VersionCheck::Full,
                      std::vector<fileSynchronization::CPatchDeltaModel>* chain = nullptr) const;
    Verdict Verify(const std::string& key);
    // The chain from the local copy's version; raises what the library raises.
    std::vector<fileSynchronization::CPatchDeltaModel> Chain(const std::string& key, const std::string& path) const;

    // Why signatures cannot be trusted here, as advice to append to a refusal; empty when the
    // trust anchors are set and exist.
    static std::string TrustAdvice();

private:
    const Options& m_options;
    const Console& m_console;
    std::string m_localFolder;
    std::unique_ptr<ManifestTrust> m_trust;
    std::unique_ptr<ManifestSource> m_source;
    ManifestStanding m_standing;
    std::unique_ptr<fileSynchronization::CFileSynchronizer> m_files;
    std::unique_ptr<manifestSynchronization::CQVManifestSynchronizer> m_sync;
};

} // namespace qvsync
