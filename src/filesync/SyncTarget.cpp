/*
 * Turns the path of one target into the names a synchronization works with, and uses them to shut
 * others out and to clear up. The constructor resolves the path once; the lock path, the working
 * paths and the search for left-overs are then built from that folder and file name. A caller
 * takes the lock first and keeps it while it removes left-overs, since the removal itself does not
 * check for it. The longest wait for the lock is one atomic value shared by the whole process.
 */
#include "filesync/SyncTarget.h"

#include "core/base/Format.h"
#include "core/base/String.h"
#include "core/io/File.h"
#include "core/zip/ZipArchive.h"

#include <qvmanifestsync/core/Exception.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fileSynchronization {
namespace {

std::atomic<int64_t> g_lockWaitMs{10 * 60 * 1000};

constexpr std::u16string_view kWorkingSuffix = u".zip";

// Two to four dot-separated numbers, as a version prints.
bool IsVersionText(std::u16string_view text)
{
    return !text.empty() && text.front() != u'.' && QVCore::CVersion::TryParse(text).has_value();
}

} // namespace

std::chrono::milliseconds SyncLockWait() noexcept
{
    return std::chrono::milliseconds(g_lockWaitMs.load());
}

void SetSyncLockWait(std::chrono::milliseconds wait) noexcept
{
    g_lockWaitMs.store(wait.count());
}

// The folder and the name are taken from m_file, so m_file has to stay declared before them in the
// class: members are initialized in the order of their declaration.
CSyncTarget::CSyncTarget(const std::u16string& targetFilePath)
    : m_file(QVCore::IO::CFile::ResolveSymbolicLink(targetFilePath)),
      m_folder(QVCore::IO::CPath::GetDirectoryName(m_file)), m_name(QVCore::IO::CPath::GetFileName(m_file))
{
    if (m_name.empty())
        throw QVCore::CArgumentException(u"targetFilePath",
                                         QVCore::Format(u"'%s' does not name a file", targetFilePath), QV_THROW_SITE);
}

std::u16string CSyncTarget::GetLockFilePath() const
{
    return QVCore::IO::CPath::Combine(m_folder, u"." + m_name + u".lock");
}

std::u16string CSyncTarget::GetWorkingFilePath(const QVCore::CVersion& version) const
{
    return QVCore::IO::CPath::Combine(m_folder, u"." + m_name + u"_" + version.ToString(-1) + std::u16string(kWorkingSuffix));
}

QVCore::IO::CFileLock CSyncTarget::Lock() const
{
    // Read once, so that the message below names the wait that was really used, even if another
    // thread sets a new one meanwhile.
    const auto wait = SyncLockWait();
    auto lock = QVCore::IO::CFileLock::TryAcquire(GetLockFilePath(), wait);
    if (!lock)
        throw QVWin32::CWin32Exception(
            QVCore::Win32Error::SharingViolation,
            QVCore::Format(u"The file '%s' is in use by another synchronization, which did not end within %I64d ms",
                           m_file, static_cast<int64_t>(wait.count())),
            QV_THROW_SITE);
    return std::move(*lock);
}

bool CSyncTarget::IsLeftOver(const std::u16string& name) const
{
    const std::u16string prefix = u"." + m_name + u"_";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    // A working file, or libzip's temporary file of one: "<working name>.XXXXXX".
    std::u16string_view working(name);
    const size_t suffix = name.rfind(kWorkingSuffix);
    // For the target 'a.zip' the name '.a.zip_3.0' has its last '.zip' at 2, inside the prefix of
    // 7 characters; without this test the length given to substr below would wrap around.
    if (suffix == std::u16string::npos || suffix < prefix.size())
        return false;
    // In '.core.vc_3.0.zip.Ab12Cd' the prefix has 9 characters and the suffix starts at 12, so the
    // working name is the first 16 characters and the version text is '3.0'.
    working = working.substr(0, suffix + kWorkingSuffix.size());
    if (working.size() != name.size() && !QVCore::IO::Compression::CZipArchive::IsTemporaryFileName(working, name))
        return false;
    return IsVersionText(working.substr(prefix.size(), suffix - prefix.size()));
}

std::vector<std::u16string> CSyncTarget::RemoveLeftOvers() const
{
    const std::string folder = m_folder.empty() ? std::string(".") : QVCore::ToUtf8(m_folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(errno),
                                       QVCore::Format(u"Could not list the folder of '%s'.", m_file), QV_THROW_SITE);
    // Collected first and removed afterwards, as POSIX leaves open what readdir answers about
    // entries that change during the listing.
    std::vector<std::u16string> found;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::u16string name;
        try {
            name = QVCore::FromUtf8(entry->d_name);
        } catch (const QVCore::CException&) {
            continue; // not a name this library gives
        }
        if (IsLeftOver(name))
            found.push_back(QVCore::IO::CPath::Combine(m_folder, name));
    }
    std::vector<std::u16string> removed;
    for (const auto& path : found) {
        // Files and links only: a folder of that name is no working file, and blocks the sync.
        struct stat st{};
        const std::string native = QVCore::ToUtf8(path);
        // lstat judges a link by itself, so a link with a working name is removed and what it
        // points to stays.
        if (::lstat(native.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        if (::unlink(native.c_str()) != 0) {
            if (errno == ENOENT)
                continue;
            throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(errno),
                                           QVCore::Format(u"Could not remove the left-over file '%s'.", path),
                                           QV_THROW_SITE);
        }
        removed.push_back(path);
    }
    return removed;
}

} // namespace fileSynchronization
