// What qvsync has accepted from each manifest address, so that a signed manifest older than that
// (a rollback) or expired (a freeze) is refused: per address, the manifest's timestamp and the
// version of each core file. One file, $XDG_STATE_HOME/qvsync/freshness
// (~/.local/state/qvsync/freshness without it), replaced whole and crash-safely, so that it is
// always the old state or the new one; a damaged file is an error, never "nothing seen".
// Standard library, POSIX and the library's public value types only.
#pragma once

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Version.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvsync {

struct AcceptedManifest {
    QVCore::CDateTime timestamp;
    // Core file key (UTF-8) to its version in that manifest.
    std::map<std::string, QVCore::CVersion> versions;
};

// A state file that cannot be read, trusted or written. The text names the file, and for a
// damaged one the command that resets it.
struct FreshnessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command that a damaged state's message names.
inline constexpr const char* kFreshnessResetCommand = "qvsync reset-freshness";

class FreshnessState {
public:
    // $XDG_STATE_HOME/qvsync when it is set and absolute, else $HOME/.local/state/qvsync.
    static std::string DefaultFolder();

    explicit FreshnessState(std::string folder);
    const std::string& Folder() const noexcept { return m_folder; }
    const std::string& File() const noexcept { return m_file; }

    // What was last accepted from address (the --manifest text as qvsync names it); nothing when
    // no manifest of it was accepted yet. A damaged or unreadable file raises FreshnessError.
    std::optional<AcceptedManifest> Find(const std::string& address) const;

    // Records a manifest accepted from address, under a lock shared with other qvsync runs. A
    // newer timestamp that another run recorded in the meantime stays: the state never moves
    // back. Returns false when that happened. A damaged file is not overwritten: FreshnessError.
    bool Record(const std::string& address, const AcceptedManifest& accepted);

    // Forgets every address (the reset command's work). No state is no error.
    void Reset();

private:
    std::string m_folder;
    std::string m_file;
};

// Why a signed manifest from address must be refused (its timestamp is older than the one
// accepted before, or its expires has passed), naming both times; nothing when it may be
// accepted. An equal timestamp is accepted: the same manifest again, or re-signed with a new
// expiry.
std::optional<std::string> CheckFreshness(const std::string& address, const std::optional<AcceptedManifest>& seen,
                                          const QVCore::CDateTime& timestamp,
                                          const std::optional<QVCore::CDateTime>& expires,
                                          const QVCore::CDateTime& now);

} // namespace qvsync
