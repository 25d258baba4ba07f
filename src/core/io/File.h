// Whole-file operations and lexical path handling. Paths are UTF-16 and use '/' only; they become
// UTF-8 at the system call. System failures raise QVWin32::CWin32Exception with the Win32 form of
// errno and a message naming the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QVCore::IO {

// Who owns a file, and its permission bits (the low twelve bits of the mode).
struct FileOwnership {
    uint32_t mode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
};

// What makes a file the same file whatever its name: its device and inode.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class CFile {
public:
    // True for a regular file (after following symlinks); false for a folder, anything else, or a
    // path that cannot be examined.
    static bool Exists(const std::u16string& path) noexcept;
    // Copies src to dst and flushes the copy to disk before returning. An existing dst is
    // replaced only with overwrite (else the Win32 code of EEXIST, 183); it is replaced atomically,
    // so a reader sees the old or the whole new file.
    static void Copy(const std::u16string& src, const std::u16string& dst, bool overwrite);
    // Renames src to dst, crash-safe: src is flushed to disk, renamed over dst (when overwrite;
    // else an existing dst raises the Win32 code of EEXIST, 183), then the folder is flushed.
    // Across file systems the file is copied and the source removed when allowCopy, else the
    // system error is raised.
    static void Move(const std::u16string& src, const std::u16string& dst, bool overwrite = true,
                     bool allowCopy = false);
    // Copies src into dst, which must not exist (else the Win32 code of EEXIST, 183): dst is made
    // exclusively, never through a symbolic link, takes the mode of src and, when the process
    // may, its owner and group, and is flushed to disk. A failure leaves no dst behind.
    static void CopyToNewFile(const std::u16string& src, const std::u16string& dst);
    // The owner, group and mode of the file at path (after symbolic links).
    static FileOwnership GetOwnership(const std::u16string& path);
    // Gives the file at path (never a symbolic link itself) the mode of ownership and, when the
    // process may, its owner and group; a process that may not change them keeps its own.
    static void SetOwnership(const std::u16string& path, const FileOwnership& ownership);
    // The file that path names (a symbolic link itself, not where it points).
    static FileIdentity GetIdentity(const std::u16string& path);
    // Where path leads once every symbolic link is followed: the path itself unless it is a
    // symbolic link (a missing file included); a link that leads nowhere raises.
    static std::u16string ResolveSymbolicLink(const std::u16string& path);
    // A missing file is no error unless throwIfMissing.
    static void Delete(const std::u16string& path, bool throwIfMissing = false);
    // The whole file; a file larger than maxBytes raises CInvalidOperationException.
    static std::vector<uint8_t> ReadAllBytes(const std::u16string& path, size_t maxBytes = SIZE_MAX);
    // Creates or truncates path, writes the bytes and flushes them to disk.
    static void WriteAllBytes(const std::u16string& path, const void* data, size_t size);
    static void WriteAllBytes(const std::u16string& path, const std::vector<uint8_t>& data)
    {
        WriteAllBytes(path, data.data(), data.size());
    }
    static int64_t GetSize(const std::u16string& path);
};

class CPath {
public:
    static constexpr char16_t Separator = u'/';

    static bool IsRooted(std::u16string_view path) noexcept { return !path.empty() && path.front() == Separator; }
    // a joined with b by one separator; a rooted b wins; an empty part gives the other.
    static std::u16string Combine(std::u16string_view a, std::u16string_view b);
    static std::u16string Combine(std::u16string_view a, std::u16string_view b, std::u16string_view c)
    {
        return Combine(Combine(a, b), c);
    }
    // Everything before the last separator ("/" for a file in the root); empty when there is no
    // separator or the path is the root itself.
    static std::u16string GetDirectoryName(std::u16string_view path);
    // Everything after the last separator.
    static std::u16string GetFileName(std::u16string_view path);
    // The file name up to its last '.'.
    static std::u16string GetFileNameWithoutExtension(std::u16string_view path);
    // The file name's last '.' and what follows it; empty when there is none or nothing follows.
    static std::u16string GetExtension(std::u16string_view path);
    // Absolute against the working directory, then normalized. An empty path raises
    // CArgumentException ("path"); an unreadable working directory raises CWin32Exception.
    static std::u16string GetFullPath(std::u16string_view path);
    // Lexical: removes "." segments and repeated separators, resolves ".." against the segment
    // before it and never climbs above the root (a relative path keeps its leading ".."). A
    // trailing separator is kept; an empty result of a relative path is ".".
    static std::u16string NormalizePath(std::u16string_view path);
};

} // namespace QVCore::IO
