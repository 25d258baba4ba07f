// Zip archives: read (mode 0), create (mode 1) and update (mode 2). Changes are committed when the
// archive is closed: explicitly with Close, or at the latest when the object is destroyed.
#pragma once

#include "core/io/Stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QVCore::IO::Compression {

enum class ZipArchiveMode : int { Read = 0, Create = 1, Update = 2 };

class CZipArchive;
struct SpilledEntry;

// One entry as the archive's central directory describes it. An entry stream never yields more
// than the extracted size it declares, and a stream that ends short of it raises.
class CZipArchiveEntry {
public:
    const std::u16string& GetName() const noexcept { return m_name; }
    uint64_t GetLength() const noexcept { return m_length; }
    uint64_t GetCompressedLength() const noexcept { return m_compressedLength; }
    // The extracted size as the 32-bit value that callers compare with their limits; a size that
    // does not fit answers UINT32_MAX.
    uint32_t GetExtractedSize() const noexcept
    {
        return m_length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(m_length);
    }
    bool IsCompressed() const noexcept { return m_compressed; }
    // The CRC-32 of the extracted bytes that the central directory records (0 for an entry added
    // in this session).
    uint32_t GetCrc32() const noexcept { return m_crc; }
    std::unique_ptr<CStream> Open() const;
    // As Open, but the stream reads the archive's file directly and may be read on any thread,
    // at the same time as other such streams of this archive (while the archive stays open and
    // the entry unchanged). Null for an entry that only libzip can read (encrypted, or of another
    // method than store and deflate): Open reads those.
    std::unique_ptr<CStream> OpenConcurrent() const;
    // The whole entry at once into output (resized to its declared size), read as OpenConcurrent
    // reads it (so on any thread), inflated in one call and checked against its size and CRC.
    // False (output then unspecified) when the entry is not read so: added in this session, only
    // libzip's to read, or damaged. A stream of the entry then reads it, and raises what its
    // damage raises.
    bool ReadWhole(std::vector<uint8_t>& output) const;
    // As ReadWhole, for an entry of at most kWholeReadLimit bytes, into a buffer that the thread
    // keeps for its next entry (reading thousands of entries then costs no fresh memory): a view
    // valid until the thread's next ViewWhole. Nothing where ReadWhole gives false, for a larger
    // entry, and when the buffers of all threads would hold more than whole reads may.
    static constexpr uint64_t kWholeReadLimit = 16ull << 20;
    std::optional<std::span<const uint8_t>> ViewWhole() const;

    // Bytes added in this session, which libzip cannot read back before it commits them.
    struct Pending {
        const uint8_t* data = nullptr;
        size_t size = 0;
        std::shared_ptr<const void> owner;
    };

private:
    friend class CZipArchive;
    // A stream of an entry added in this session (held or spilled); null for any other.
    std::unique_ptr<CStream> OpenAdded() const;
    CZipArchiveEntry(const CZipArchive* archive, uint64_t index, std::u16string name, uint64_t length,
                     uint64_t compressedLength, bool compressed)
        : m_archive(archive), m_index(index), m_name(std::move(name)), m_length(length),
          m_compressedLength(compressedLength), m_compressed(compressed)
    {
    }

    std::optional<Pending> m_pending;
    std::shared_ptr<const SpilledEntry> m_spilled;
    uint32_t m_crc = 0;
    const CZipArchive* m_archive;
    uint64_t m_index;
    std::u16string m_name;
    uint64_t m_length;
    uint64_t m_compressedLength;
    bool m_compressed;
};

class CZipArchive {
public:
    // A missing or unreadable file raises QVWin32::CWin32Exception; bytes that are not a zip
    // archive raise CInvalidOperationException, and so does an archive that another zip reader
    // could read differently: a local header that disagrees with the central directory,
    // entries that overlap, or bytes between them.
    CZipArchive(const std::u16string& path, ZipArchiveMode mode);
    CZipArchive(const std::u16string& path, int mode) : CZipArchive(path, static_cast<ZipArchiveMode>(mode)) {}
    ~CZipArchive();
    CZipArchive(const CZipArchive&) = delete;
    CZipArchive& operator=(const CZipArchive&) = delete;

    // Every entry name in central-directory order; duplicates are kept as they stand.
    std::vector<std::u16string> GetEntryNames() const;
    size_t GetEntryCount() const;
    // Exact, case-sensitive match; the first entry of that name.
    std::optional<CZipArchiveEntry> GetEntry(const std::u16string& name) const;
    // Deflate (compress true) or store; an entry of the same name is replaced.
    void AddEntry(const std::u16string& name, const void* data, size_t size, bool compress);
    void AddEntry(const std::u16string& name, const std::vector<uint8_t>& data, bool compress)
    {
        AddEntry(name, data.data(), data.size(), compress);
    }
    // As AddEntry, taking the bytes over instead of copying them.
    void AddEntry(const std::u16string& name, std::vector<uint8_t>&& data, bool compress);
    // As AddEntry taking the bytes over, for bytes that do not compress (ciphertext): an entry
    // to be deflated holds them in deflate's stored blocks, at the cost of a copy.
    void AddIncompressibleEntry(const std::u16string& name, std::vector<uint8_t>&& data, bool compress);
    // As AddEntry, without a copy: the caller keeps data alive and unchanged until Close.
    void AddEntryBorrowed(const std::u16string& name, const void* data, size_t size, bool compress);
    // False when there is no such entry.
    bool DeleteEntry(const std::u16string& name);
    // Entries added from now on carry this modification time (seconds since 1970) instead of the
    // current time, so that the same entries make the same archive.
    void SetEntryTime(int64_t unixSeconds) { m_entryTime = unixSeconds; }

    // The entries added with AddEntry wait for the commit in memory up to this many of their
    // bytes; past it they wait in an unlinked spill file beside the archive, deflated (or stored)
    // as the commit writes them, so that an archive of any size is written in bounded memory.
    // A failure to write the spill file (a full disk) raises QVWin32::CWin32Exception.
    static constexpr uint64_t kDefaultAddedMemory = 32ull << 20;
    void SetAddedMemoryLimit(uint64_t bytes);
    // The bytes of added entries held in memory now.
    uint64_t GetAddedMemoryBytes() const noexcept;

    // Writes the changes (create and update modes) and releases the file; raises when the
    // archive cannot be written: a failure of the system (a full disk, an I/O error) as
    // QVWin32::CWin32Exception with its Win32 code, others as CInvalidOperationException. The
    // file is then as it was, and libzip's temporary file is gone. Later calls do nothing. The
    // entries added to be deflated are compressed first, on all cores, and then written as
    // they are.
    void Close();
    // Whether fileName is what libzip names its temporary file while it writes the archive
    // named archiveFileName: the name, a '.' and six letters or digits, in the same folder. One
    // is left behind only when its process ends while it writes.
    static bool IsTemporaryFileName(std::u16string_view archiveFileName, std::u16string_view fileName) noexcept;
    const std::u16string& GetPath() const noexcept { return m_path; }
    ZipArchiveMode GetMode() const noexcept { return m_mode; }

    // Another read-only archive over the file that this one opened (not over the path, which
    // may name another file by now), with its own position, for a worker thread. It serves the
    // entries as they were when this archive was opened.
    std::unique_ptr<CZipArchive> OpenReader() const;

    struct Native;
    struct OpenFile;
    struct StoredEntry;

private:
    friend class CZipArchiveEntry;
    CZipArchive(const std::u16string& path, std::shared_ptr<OpenFile> file, std::vector<StoredEntry> stored);
    void RequireOpen() const;
    void RequireWritable() const;
    // The entry as it lies in this archive's file, when it can be read from there.
    const StoredEntry* StoredInFile(const CZipArchiveEntry& entry) const;
    void AddOwned(const std::u16string& name, std::vector<uint8_t>&& data, bool compress, bool incompressible);
    void AddSource(const std::u16string& name, CZipArchiveEntry::Pending data, bool compress,
                   bool incompressible = false);

    std::u16string m_path;
    ZipArchiveMode m_mode;
    std::unique_ptr<Native> m_native;
    std::optional<int64_t> m_entryTime;
};

} // namespace QVCore::IO::Compression
