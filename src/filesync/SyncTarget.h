// Where a synchronization of one target file works, and how it keeps other synchronizations of
// the same file out: a lock file and working files, all in the target's own folder and named
// after its whole file name, so that no two targets share them.
#pragma once

#include "core/io/FileLock.h"

#include <qvmanifestsync/core/Version.h>

#include <chrono>
#include <string>
#include <vector>

namespace fileSynchronization {

class CSyncTarget {
public:
    // The file that targetFilePath names, a symbolic link followed: the link stays a link and
    // the file it points to is the one replaced, from beside it.
    explicit CSyncTarget(const std::u16string& targetFilePath);

    // The file itself.
    const std::u16string& GetFile() const noexcept { return m_file; }
    // "<folder>/.<name>.lock", made on first use and kept.
    std::u16string GetLockFilePath() const;
    // "<folder>/.<name>_<version>.zip".
    std::u16string GetWorkingFilePath(const QVCore::CVersion& version) const;

    // The target's lock, waited for at most SyncLockWait(); after that QVWin32::CWin32Exception
    // with the sharing-violation code says that the file is in use.
    QVCore::IO::CFileLock Lock() const;
    // Removes working files of the target (of any version) and libzip's temporary files of them,
    // which only a synchronization that ended early leaves: the caller holds the lock. Answers
    // the paths removed.
    std::vector<std::u16string> RemoveLeftOvers() const;

private:
    bool IsLeftOver(const std::u16string& name) const;

    std::u16string m_file;
    std::u16string m_folder;
    std::u16string m_name;
};

// How long a synchronization waits for another one of the same file: 10 minutes unless set.
std::chrono::milliseconds SyncLockWait() noexcept;
void SetSyncLockWait(std::chrono::milliseconds wait) noexcept;

} // namespace fileSynchronization
