// Bringing local copies up to date: downloads into the staging folder, verifies each one before
// it is used, applies the delta chain or installs the whole file, and falls back from the first
// to the second with the reason.
#pragma once

#include "qvsync/Report.h"
#include "qvsync/Session.h"
#include "qvsync/Staging.h"
#include "qvsync/Transfer.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvsync {

class Updater {
public:
    Updater(Session& session, Transfer& transfer) : m_session(session), m_transfer(transfer) {}

    // Per-component failures end in the outcome's error, never in an exception.
    Outcome Update(const std::string& key);
    // Applies the chain from downloads already made (staged, else beside the local copy).
    Outcome Apply(const std::string& key);
    // Empties the staging folders of the keys' local copies and removes their left-over working
    // files; returns what it removed.
    std::vector<std::string> Clean(const std::vector<std::string>& keys);

private:
    using Verify = std::function<void(const std::string& path)>;

    Staging& StagingFor(const std::string& localPath);
    std::string FetchVerified(Staging& staging, const std::string& name, const std::string& uri, uint64_t size,
                              const Verify& verify, Outcome& outcome);
    // The chain that Status found (each opening of a large container costs): checked again by
    // the synchronization, under its lock.
    void ApplyDeltas(const FileStatus& status, std::vector<fileSynchronization::CPatchDeltaModel> models,
                     Staging* staging, Outcome& outcome);
    void InstallWholeFile(const FileStatus& status, Staging& staging, Outcome& outcome);
    void VerifyDelta(fileSynchronization::CPatchDeltaModel& model, const std::string& path) const;
    void VerifyWholeFile(const std::string& key, const std::string& path, Outcome& outcome) const;
    void RemoveStaged(const std::string& key, Staging& staging) const;
    void CheckAddress(const std::string& uri) const;
    void Warn(Outcome& outcome, const std::string& text) const;

    Session& m_session;
    Transfer& m_transfer;
    // One locked staging folder per folder of local copies, cleaned when first opened.
    std::map<std::string, std::unique_ptr<Staging>> m_stagings;
};

// The names that the manifest's entries give downloads in a staging folder.
std::string WholeFileName(const fileSynchronization::CCoreFileDesc& desc);
std::string DeltaFileName(const fileSynchronization::CPatchDeltaModel& model);

} // namespace qvsync
