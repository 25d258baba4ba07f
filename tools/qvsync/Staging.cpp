/*
 * Keeps downloads in a locked folder beside the local copies and swaps them into place once they
 * are whole. Staging::Open takes the lock, which lasts as long as the object; Begin hands out a
 * PartialDownload, whose bytes go to NAME.part while NAME.part.meta records what they belong to.
 * Start comes before Append, and Complete flushes the part and renames it to NAME. Install then
 * moves that file over the target. Both renames of downloaded bytes follow a flush, so a crash
 * cannot leave a final name on bytes that never reached the disk.
 */
#include "qvsync/Staging.h"

#include "qvsync/Cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace qvsync {

using qvtool::ToolError;

namespace {

constexpr const char* kPart = ".part";
constexpr const char* kMeta = ".part.meta";

// Reads errno, so it must run before another call can change it; code that has to close a
// descriptor first saves errno and puts it back.
std::string SystemError(const std::string& what, const std::string& path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

// Flushes a file, or a folder's entries (a rename into it), to disk.
void Flush(const std::string& path, bool folder)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        throw ToolError(SystemError("cannot open", path));
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    // Some file systems cannot flush a folder; that is no loss of data.
    if (rc != 0 && !(folder && errno == EINVAL))
        throw ToolError(SystemError("cannot flush", path));
}

// The folder to flush after a rename: "a/b" gives "a", "b" gives "." and "/b" gives "/", where a
// plain cut at the slash would leave an empty path.
std::string Parent(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Part of a name that stays readable: letters, digits, '-' and '_'; at most 40 characters.
std::string Readable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Each other byte becomes one '_', so a slash cannot lead out of the folder: "../../etc"
        // turns into ".._.._etc" and, with the prefix added below, into "_.._.._etc".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        out.push_back(plain ? c : '_');
        if (out.size() == 40)
            break;
    }
    // Never a hidden name, never "." or "..".
    if (out.empty() || out.front() == '.')
        out.insert(out.begin(), '_');
    return out;
}

// FNV-1a over the fields, each ended by a zero byte: a name, not a proof (what is staged is
// verified before every use).
std::string NameHash(std::initializer_list<std::string> fields)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& field : fields) {
        for (const char c : field) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ull;
        }
        // XOR with the zero byte that ends a field changes nothing, so only the multiplication
        // remains. It marks the border: "ap", "p1.0" and "app", "1.0" hash differently though
        // their letters run the same.
        h *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The download an entry of the staging folder belongs to.
std::string DownloadNameOf(const std::string& entry)
{
    // No suffix here is the ending of another, so the order is free: "d.part.meta.tmp",
    // "d.part.meta" and "d.part" all give "d".
    for (const std::string& suffix : {std::string(kMeta) + ".tmp", std::string(kMeta), std::string(kPart)})
        if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
            return entry.substr(0, entry.size() - suffix.size());
    return entry;
}

// A file that is not there is no error and is not listed, so callers can try names without looking
// first.
bool RemoveFile(const std::string& path, std::vector<std::string>& removed)
{
    if (::unlink(path.c_str()) == 0) {
        removed.push_back(path);
        return true;
    }
    if (errno != ENOENT)
        throw ToolError(SystemError("cannot remove", path));
    return false;
}

} // namespace

// Readable cuts and replaces characters, so two keys may look alike in the name; the hash covers
// the unchanged fields and tells them apart. Its first field, "delta" here and "whole" below,
// separates the two kinds.
std::string DeltaStagingName(const std::string& key, const std::string& fromVersion, const std::string& toVersion,
                             const std::string& uri, uint64_t size)
{
    return Readable(key) + "." + Readable(fromVersion) + "-to-" + Readable(toVersion) + "." +
           NameHash({"delta", key, fromVersion, toVersion, uri, std::to_string(size)}) + ".delta";
}

std::string WholeFileStagingName(const std::string& key, const std::string& version, const std::string& uri,
                                 uint64_t size)
{
    return Readable(key) + "." + Readable(version) + "." + NameHash({"whole", key, version, uri, std::to_string(size)}) +
           ".whole";
}

PartialDownload::PartialDownload(std::string folder, std::string name, std::string uri, uint64_t size)
    : m_folder(std::move(folder)), m_name(std::move(name)), m_uri(std::move(uri)), m_size(size)
{
    const std::string part = m_folder + "/" + m_name + kPart;
    // There is no O_TRUNC because the bytes of an earlier run must survive the open. O_NOFOLLOW
    // refuses a symbolic link under this name.
    m_fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        throw ToolError(SystemError("cannot create the download", part));
    // What an earlier run left is continued only when it was of this address and size.
    std::ifstream meta(m_folder + "/" + m_name + kMeta);
    // Without a meta file the loop reads nothing, sizeSeen stays empty and equals no number, so
    // the download starts from zero.
    std::string line, uriSeen, sizeSeen;
    while (std::getline(meta, line)) {
        // The first '=' splits the line, so an address with '=' in its query stays whole in value.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string field = line.substr(0, eq), value = line.substr(eq + 1);
        if (field == "uri")
            uriSeen = value;
        else if (field == "size")
            sizeSeen = value;
        else if (field == "etag")
            m_validators.etag = value;
        else if (field == "last-modified")
            m_validators.lastModified = value;
    }
    struct stat st {};
    // The length comes from the file itself, as Append does not rewrite the meta file. More than
    // m_size bytes cannot be the start of this download.
    const bool same = uriSeen == m_uri && sizeSeen == std::to_string(m_size) && ::fstat(m_fd, &st) == 0 &&
                      static_cast<uint64_t>(st.st_size) <= m_size;
    if (same) {
        m_held = static_cast<uint64_t>(st.st_size);
    } else {
        m_validators = {};
        Start(true, {});
    }
    // Append writes at the current offset, which is 0 after the open; without this seek it would
    // overwrite the bytes held.
    if (::lseek(m_fd, static_cast<off_t>(m_held), SEEK_SET) < 0)
        throw ToolError(SystemError("cannot seek in", part));
}

PartialDownload::~PartialDownload()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string PartialDownload::IfRange() const
{
    // A weak ETag cannot vouch for bytes; a date can, as servers keep it.
    if (!m_validators.etag.empty() && m_validators.etag.rfind("W/", 0) != 0)
        return m_validators.etag;
    return m_validators.lastModified;
}

// With fromZero the bytes held are dropped, else they stay and only the validators change. The
// truncation comes before the meta file: in the other order, a stop in between would leave old
// bytes vouched for by new validators.
void PartialDownload::Start(bool fromZero, const Validators& validators)
{
    const std::string part = m_folder + "/" + m_name + kPart;
    if (fromZero) {
        // ftruncate does not move the offset; without the seek the next write would leave a gap of
        // zeros before it.
        if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0)
            throw ToolError(SystemError("cannot truncate", part));
        m_held = 0;
    }
    m_validators = validators;
    WriteMeta();
}

void PartialDownload::WriteMeta() const
{
    // Written aside and renamed, so that it is whole or absent; a lost one only restarts the
    // download.
    const std::string meta = m_folder + "/" + m_name + kMeta;
    const std::string tmp = meta + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "uri=" << m_uri << "\nsize=" << m_size << "\netag=" << m_validators.etag
            << "\nlast-modified=" << m_validators.lastModified << "\n";
        // Closed by hand, so that a failure to write the last buffered bytes shows in the stream
        // before the rename.
        out.close();
        if (!out)
            throw ToolError("cannot write '" + tmp + "'");
    }
    if (::rename(tmp.c_str(), meta.c_str()) != 0)
        throw ToolError(SystemError("cannot rename", tmp));
}

void PartialDownload::Append(const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // write may take less than it is given: if it takes 6 of 10 bytes, the next round offers
        // the last 4 from data + 6.
        const ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ToolError(SystemError("cannot write", m_folder + "/" + m_name + kPart));
        done += static_cast<size_t>(n);
    }
    m_held += size;
}

std::string PartialDownload::Complete()
{
    const std::string part = m_folder + "/" + m_name + kPart;
    const std::string done = m_folder + "/" + m_name;
    // The bytes must be on disk before the name says they are whole.
    if (::fsync(m_fd) != 0)
        throw ToolError(SystemError("cannot flush", part));
    const int fd = m_fd;
    // Cleared before the close, so that the destructor does not close the same number again, even
    // when the close fails.
    m_fd = -1;
    if (::close(fd) != 0)
        throw ToolError(SystemError("cannot close", part));
    if (::rename(part.c_str(), done.c_str()) != 0)
        throw ToolError(SystemError("cannot rename", part));
    // The meta file goes only after the new name is on disk. Should it stay behind, Remove and
    // RemoveAllBut still count it to this download.
    Flush(m_folder, true);
    ::unlink((m_folder + "/" + m_name + kMeta).c_str());
    return done;
}

std::unique_ptr<Staging> Staging::Open(const std::string& localFolder, bool create)
{
    const std::string folder = (localFolder.empty() ? std::string(".") : localFolder) + "/" + kFolderName;
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ToolError(SystemError("cannot create the staging folder", folder));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (!create && errno == ENOENT)
            return nullptr;
        throw ToolError(SystemError("cannot open the staging folder", folder));
    }
    // The lock hangs on this open descriptor and ends when it closes, also when the process dies,
    // so none is left behind. LOCK_NB makes a second holder fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        ::close(fd);
        if (saved == EWOULDBLOCK)
            throw ToolError("another qvsync is working in '" + localFolder + "'; run again when it has finished");
        errno = saved;
        throw ToolError(SystemError("cannot lock the staging folder", folder));
    }
    return std::unique_ptr<Staging>(new Staging(folder, fd));
}

Staging::~Staging()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

std::string Staging::PathOf(const std::string& name) const
{
    return m_folder + "/" + name;
}

// Compares the length and reads no bytes, so it says nothing about the content. With lstat a
// symbolic link does not count, whatever it points to.
bool Staging::HasComplete(const std::string& name, uint64_t size) const
{
    struct stat st {};
    return ::lstat(PathOf(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}

std::unique_ptr<PartialDownload> Staging::Begin(const std::string& name, const std::string& uri, uint64_t size)
{
    return std::unique_ptr<PartialDownload>(new PartialDownload(m_folder, name, uri, size));
}

std::vector<std::string> Staging::Remove(const std::string& name)
{
    std::vector<std::string> removed;
    for (const char* suffix : {"", kPart, kMeta})
        RemoveFile(PathOf(name + suffix), removed);
    return removed;
}

std::vector<std::string> Staging::RemoveAllBut(const std::set<std::string>& keep)
{
    // Names are gathered first and removed afterwards, since readdir gives no sure listing of a
    // folder that changes under it.
    std::vector<std::string> entries;
    if (DIR* dir = ::opendir(m_folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                entries.push_back(name);
        }
        ::closedir(dir);
    } else {
        throw ToolError(SystemError("cannot read the staging folder", m_folder));
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> removed;
    for (const auto& entry : entries) {
        if (keep.count(DownloadNameOf(entry)))
            continue;
        struct stat st {};
        const std::string path = PathOf(entry);
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // rmdir takes only an empty folder; one with contents stays and is not reported.
            if (::rmdir(path.c_str()) == 0)
                removed.push_back(path);
            continue;
        }
        RemoveFile(path, removed);
    }
    return removed;
}

namespace {

// The file a path names: a symbolic link followed, so that the link stays a link.
std::string ResolveLink(const std::string& path)
{
    struct stat st {};
    // A target that does not exist yet comes back unchanged, so a first installation works; a link
    // to nothing fails in realpath and throws.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        throw ToolError(SystemError("cannot follow the link", path));
    return resolved.get();
}

// A copy of source beside target, flushed, for a rename that cannot cross file systems.
std::string CopyBeside(const std::string& source, const std::string& target)
{
    std::string copy = target + ".qvsync-XXXXXX";
    const int out = ::mkostemp(copy.data(), O_CLOEXEC);
    if (out < 0)
        throw ToolError(SystemError("cannot create a file beside", target));
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t wrote = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            ok = wrote > 0;
            done += wrote > 0 ? wrote : 0;
        }
    }
    ok = ok && ::fsync(out) == 0;
    const int saved = errno;
    if (in >= 0)
        ::close(in);
    // The close stands first in the condition, so that the descriptor is closed even when ok is
    // already false.
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        ::unlink(copy.c_str());
        errno = saved;
        throw ToolError(SystemError("cannot copy the download beside", target));
    }
    return copy;
}

} // namespace

void Staging::Install(const std::string& name, const std::string& target)
{
    // A link stays a link: the file it points to is replaced.
    const std::string real = ResolveLink(target);
    std::string source = PathOf(name);
    // The link may lead to another file system, where rename fails; a copy beside the real file
    // can always be renamed over it. The staged download then stays where it is.
    if (real != target)
        source = CopyBeside(source, real);
    try {
        // The new copy keeps the old one's permissions and, where the process may set them, its
        // owner and group (set first, as a change of owner clears the set-id bits).
        struct stat old {};
        const bool existed = ::stat(real.c_str(), &old) == 0;
        // Without the right to give the file away, the process may still be able to set the group;
        // if that fails too, the installation goes on.
        if (existed && ::chown(source.c_str(), old.st_uid, old.st_gid) != 0)
            (void)::chown(source.c_str(), static_cast<uid_t>(-1), old.st_gid);
        if (::chmod(source.c_str(), existed ? (old.st_mode & 07777) : 0644) != 0)
            throw ToolError(SystemError("cannot set the permissions of", source));
        // Comes after the change of permissions, so that the file is complete on disk before it
        // takes the target's name.
        Flush(source, false);
        if (::rename(source.c_str(), real.c_str()) != 0)
            throw ToolError(SystemError("cannot move the download over", real));
    } catch (...) {
        // Only the copy made above is removed; a staged download stays, so the installation can be
        // tried again.
        if (real != target)
            ::unlink(source.c_str());
        throw;
    }
    Flush(Parent(real), true);
}

} // namespace qvsync
