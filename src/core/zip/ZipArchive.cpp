#include "core/zip/ZipArchive.h"

#include "core/base/ByteReader.h"
#include "core/base/Handle.h"
#include "core/base/Parallel.h"
#include "core/base/RawBuffer.h"
#include "core/base/String.h"
#include "core/crypto/DeflateStream.h"
#include "core/crypto/WholeInflate.h"
#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

namespace QVCore::IO::Compression {

namespace {

constexpr int32_t kErrorFileNotFound = 2;
constexpr zip_uint32_t kDeflateLevel = 6;

using ZipFilePtr = Handle<zip_file_t, zip_fclose>;

std::u16string ZipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::u16string text = FromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Reads one entry: never more than its declared size, and raises when it ends short of it or
// when libzip finds the data damaged (CRC, inflate errors).
class CZipEntryStream final : public CStream {
public:
    CZipEntryStream(ZipFilePtr file, std::u16string name, uint64_t length)
        : m_file(std::move(file)), m_name(std::move(name)), m_length(length)
    {
    }

    size_t Read(void* buffer, size_t count) override
    {
        if (count == 0)
            return 0;
        const uint64_t left = m_length - m_position;
        if (left == 0) {
            CheckNothingBeyond();
            return 0;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, count));
        const zip_int64_t got = zip_fread(m_file.get(), buffer, want);
        if (got < 0)
            Fail(FromUtf8(zip_file_strerror(m_file.get())));
        if (got == 0)
            Fail(Format(u"the entry ends after %I64u of %I64u bytes", m_position, m_length));
        m_position += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
    }
    void Write(const void*, size_t) override
    {
        throw CNotSupportedException(u"Zip entry streams are read-only", QV_THROW_SITE);
    }
    int64_t Seek(int64_t, SeekOrigin) override
    {
        throw CNotSupportedException(u"Zip entry streams cannot seek", QV_THROW_SITE);
    }
    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    int64_t GetLength() const override { return static_cast<int64_t>(m_length); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    bool CanSeek() const override { return false; }

private:
    // An entry whose data goes on past its declared size lies about it.
    void CheckNothingBeyond()
    {
        if (m_checkedEnd)
            return;
        m_checkedEnd = true;
        uint8_t probe;
        const zip_int64_t got = zip_fread(m_file.get(), &probe, 1);
        if (got < 0)
            Fail(FromUtf8(zip_file_strerror(m_file.get())));
        if (got > 0)
            Fail(Format(u"the entry holds more than its declared %I64u bytes", m_length));
    }

    [[noreturn]] void Fail(const std::u16string& why)
    {
        throw CInvalidOperationException(Format(u"Unable to read zip entry '%s': %s", m_name, why), QV_THROW_SITE);
    }

    ZipFilePtr m_file;
    std::u16string m_name;
    uint64_t m_length;
    uint64_t m_position = 0;
    bool m_checkedEnd = false;
};

} // namespace

// The one descriptor of an opened archive file. Every reader of the archive reads through it
// with pread, so that all of them see one file and none moves another's position.
struct CZipArchive::OpenFile {
    int fd = -1;
    uint64_t size = 0;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

bool ReadAt(const CZipArchive::OpenFile& file, uint64_t offset, void* buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(file.fd, static_cast<uint8_t*>(buffer) + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// A read-only libzip source over an OpenFile, with a position of its own. libzip reads the
// central directory record by record, in small reads that follow one another: those are served
// from a buffer that is read ahead, so that 20,000 entries do not take 40,000 system calls.
struct FileSource {
    static constexpr size_t kReadAhead = 256 * 1024;
    std::shared_ptr<CZipArchive::OpenFile> file;
    uint64_t position = 0;
    std::vector<uint8_t> ahead;
    uint64_t aheadAt = 0;
    zip_error_t error;
    explicit FileSource(std::shared_ptr<CZipArchive::OpenFile> f) : file(std::move(f)) { zip_error_init(&error); }
    ~FileSource() { zip_error_fini(&error); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
};

// The caller's stat buffer, cleared; null (the error set) when it is too small for one.
zip_stat_t* StatReply(void* data, zip_uint64_t length, zip_error_t& error)
{
    if (length < sizeof(zip_stat_t)) {
        zip_error_set(&error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    auto* st = static_cast<zip_stat_t*>(data);
    zip_stat_init(st);
    return st;
}

zip_int64_t FileSourceCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto& source = *static_cast<FileSource*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source.position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const uint64_t left = source.position < source.file->size ? source.file->size - source.position : 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>({length, left, uint64_t{INT32_MAX}}));
        if (want > 0 && want < FileSource::kReadAhead / 4) {
            if (source.position < source.aheadAt || source.position + want > source.aheadAt + source.ahead.size()) {
                const size_t size = static_cast<size_t>(std::min<uint64_t>(FileSource::kReadAhead, left));
                source.ahead.resize(size);
                if (!ReadAt(*source.file, source.position, source.ahead.data(), size)) {
                    source.ahead.clear();
                    zip_error_set(&source.error, ZIP_ER_READ, errno ? errno : EIO);
                    return -1;
                }
                source.aheadAt = source.position;
            }
            std::memcpy(data, source.ahead.data() + (source.position - source.aheadAt), want);
            source.position += want;
            return static_cast<zip_int64_t>(want);
        }
        size_t done = 0;
        while (done < want) {
            const ssize_t got = ::pread(source.file->fd, static_cast<uint8_t*>(data) + done, want - done,
                                        static_cast<off_t>(source.position + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                zip_error_set(&source.error, ZIP_ER_READ, errno);
                return -1;
            }
            if (got == 0)
                break;
            done += static_cast<size_t>(got);
        }
        source.position += done;
        return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(source.position, source.file->size, data, length,
                                                              &source.error);
        if (at < 0)
            return -1;
        source.position = static_cast<uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source.position);
    case ZIP_SOURCE_STAT: {
        zip_stat_t* st = StatReply(data, length, source.error);
        if (!st)
            return -1;
        st->valid |= ZIP_STAT_SIZE;
        st->size = source.file->size;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
        delete &source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK,
                                              ZIP_SOURCE_TELL, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}


std::shared_ptr<CZipArchive::OpenFile> OpenArchiveFile(const std::u16string& path)
{
    const std::string utf8 = ToUtf8(path);
    auto file = std::make_shared<CZipArchive::OpenFile>();
    file->fd = ::open(utf8.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
        const int error = errno;
        if (error == ENOENT)
            throw QVWin32::CWin32Exception(kErrorFileNotFound, Format(u"Zip archive '%s' does not exist", path),
                                           QV_THROW_SITE);
        throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(error),
                                       Format(u"Unable to open zip archive '%s': %S", path, std::strerror(error)),
                                       QV_THROW_SITE);
    }
    if (!S_ISREG(st.st_mode))
        throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(EISDIR),
                                       Format(u"Unable to open zip archive '%s': it is not a file", path), QV_THROW_SITE);
    file->size = static_cast<uint64_t>(st.st_size);
    return file;
}

// Reads of the file through a window of 1 MiB: the central records follow one another, and so do
// the local headers of small entries, so that a check of 20,000 entries takes a few reads.
class CWindowReader {
public:
    explicit CWindowReader(const CZipArchive::OpenFile& file) : m_file(file) {}

    // count bytes at offset, or false when the file does not hold them.
    bool Read(uint64_t offset, size_t count, std::vector<uint8_t>& out)
    {
        if (offset > m_file.size || count > m_file.size - offset)
            return false;
        if (offset < m_at || offset + count > m_at + m_window.size()) {
            constexpr size_t kWindow = 1u << 20;
            const size_t size = static_cast<size_t>(std::min<uint64_t>(std::max(count, kWindow), m_file.size - offset));
            m_window.resize(size);
            if (!ReadAt(m_file, offset, m_window.data(), size)) {
                m_window.clear();
                return false;
            }
            m_at = offset;
        }
        const auto from = m_window.begin() + static_cast<std::ptrdiff_t>(offset - m_at);
        out.assign(from, from + static_cast<std::ptrdiff_t>(count));
        return true;
    }

private:
    const CZipArchive::OpenFile& m_file;
    std::vector<uint8_t> m_window;
    uint64_t m_at = 0;
};

} // namespace

// Where an entry's stored bytes lie in the file, as the layout check found them, by libzip's
// index of the entry when the archive was opened.
struct CZipArchive::StoredEntry {
    uint64_t dataOffset = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
};

namespace {

// libzip reads the entries where the central directory says they are. A reader that walks the
// local headers instead must find the same entries: so the entries must lie one after the other
// from the start of the file to the central directory, each where its central record puts it,
// with no bytes between them and none hidden inside another, and each local header must agree
// with its central record (name, method, CRC and sizes). libzip's own ZIP_CHECKCONS would also
// refuse doubled names, which the containers refuse themselves with their own words.
std::vector<CZipArchive::StoredEntry> RequireEntriesTileTheFile(zip_t* archive, const CZipArchive::OpenFile& file,
                                                               const std::u16string& path)
{
    constexpr uint32_t kLocalHeader = 0x04034b50;
    constexpr uint32_t kCentralHeader = 0x02014b50;
    constexpr uint32_t kEnd = 0x06054b50;
    constexpr uint32_t kZip64End = 0x06064b50;
    constexpr uint32_t kZip64Locator = 0x07064b50;
    constexpr uint32_t kDataDescriptor = 0x08074b50;
    auto refuse = [&](const std::u16string& why) {
        throw CInvalidOperationException(Format(u"Invalid zip archive '%s': %s", path, why), QV_THROW_SITE);
    };
    CWindowReader window(file);
    auto read = [&](uint64_t at, size_t count) {
        std::vector<uint8_t> bytes;
        if (!window.Read(at, count, bytes))
            refuse(Format(u"%I64u bytes at offset %I64u cannot be read", static_cast<uint64_t>(count), at));
        return bytes;
    };

    // The end record: the last one whose comment runs exactly to the end of the file.
    const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(file.size, 22 + 0xFFFF));
    const auto tail = read(file.size - tailSize, tailSize);
    const CByteReader t(tail.data(), tail.size());
    std::optional<size_t> end;
    for (size_t at = tailSize >= 22 ? tailSize - 22 + 1 : 0; at-- > 0;) {
        uint32_t signature = 0;
        uint16_t commentLength = 0;
        if (t.PeekAt(at, signature) && signature == kEnd && t.PeekAt(at + 20, commentLength) &&
            at + 22 + commentLength == tailSize) {
            end = at;
            break;
        }
    }
    if (!end)
        refuse(u"no end of central directory record");
    uint32_t offset32 = 0;
    uint16_t count16 = 0;
    t.PeekAt(*end + 10, count16);
    t.PeekAt(*end + 16, offset32);
    uint64_t directoryAt = offset32;
    uint64_t count = count16;
    if (offset32 == 0xFFFFFFFF || count16 == 0xFFFF) {
        uint32_t signature = 0;
        uint64_t zip64EndAt = 0;
        if (*end < 20 || !t.PeekAt(*end - 20, signature) || signature != kZip64Locator || !t.PeekAt(*end - 12, zip64EndAt))
            refuse(u"no zip64 end of central directory locator");
        const auto zip64End = read(zip64EndAt, 56);
        const CByteReader z(zip64End.data(), zip64End.size());
        if (!z.PeekAt(0, signature) || signature != kZip64End)
            refuse(u"no zip64 end of central directory record");
        z.PeekAt(32, count);
        z.PeekAt(48, directoryAt);
    }
    if (count != static_cast<uint64_t>(zip_get_num_entries(archive, ZIP_FL_UNCHANGED)))
        refuse(u"its central directory does not hold the entries that it declares");

    // Each central record: where its local header is, its name and sizes.
    struct Record {
        uint64_t index;
        uint64_t offset;
        std::string name;
        uint64_t compressedSize;
        uint64_t size;
        uint32_t crc;
        uint16_t flags;
        uint16_t method;
    };
    // The 64-bit sizes of a zip64 extra field (id 1) for the 32-bit ones that read all ones.
    auto zip64Sizes = [](const CByteReader& extra, uint32_t size32, uint32_t compressed32, uint64_t& size,
                         uint64_t& compressed) -> size_t {
        for (size_t field = 0; field + 4 <= extra.Size();) {
            uint16_t id = 0;
            uint16_t length = 0;
            extra.PeekAt(field, id);
            extra.PeekAt(field + 2, length);
            if (id == 0x0001) {
                size_t next = field + 4;
                if (size32 == 0xFFFFFFFF && extra.PeekAt(next, size))
                    next += 8;
                if (compressed32 == 0xFFFFFFFF && extra.PeekAt(next, compressed))
                    next += 8;
                return next;
            }
            field += 4 + size_t{length};
        }
        return 0;
    };
    std::vector<Record> records;
    records.reserve(static_cast<size_t>(std::min<uint64_t>(count, file.size / 46)));
    uint64_t at = directoryAt;
    for (uint64_t i = 0; i < count; ++i) {
        const auto fixed = read(at, 46);
        const CByteReader c(fixed.data(), fixed.size());
        uint32_t signature = 0;
        Record record{};
        record.index = i;
        uint32_t compressed32 = 0;
        uint32_t size32 = 0;
        uint32_t offset = 0;
        uint16_t nameLength = 0;
        uint16_t extraLength = 0;
        uint16_t commentLength = 0;
        c.PeekAt(0, signature);
        c.PeekAt(8, record.flags);
        c.PeekAt(16, record.crc);
        c.PeekAt(20, compressed32);
        c.PeekAt(24, size32);
        c.PeekAt(28, nameLength);
        c.PeekAt(30, extraLength);
        c.PeekAt(32, commentLength);
        c.PeekAt(42, offset);
        if (signature != kCentralHeader)
            refuse(Format(u"central record %I64u is damaged", i));
        const auto variable = read(at + 46, size_t{nameLength} + extraLength);
        record.name.assign(variable.begin(), variable.begin() + nameLength);
        c.PeekAt(10, record.method);
        record.compressedSize = compressed32;
        record.size = size32;
        record.offset = offset;
        // Zip64 extended information: the 64-bit forms of the fields that read all ones, in order.
        const CByteReader x(variable.data() + nameLength, extraLength);
        if (const size_t next = zip64Sizes(x, size32, compressed32, record.size, record.compressedSize);
            next != 0 && offset == 0xFFFFFFFF)
            x.PeekAt(next, record.offset);
        records.push_back(std::move(record));
        at += 46 + size_t{nameLength} + extraLength + commentLength;
    }

    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.offset < b.offset; });
    std::vector<CZipArchive::StoredEntry> stored(records.size());
    uint64_t position = 0;
    for (const Record& record : records) {
        if (record.offset != position)
            refuse(Format(u"entry '%S' is at offset %I64u where the one before it ends at %I64u", record.name,
                          record.offset, position));
        const auto header = read(position, 30);
        const CByteReader h(header.data(), header.size());
        uint32_t signature = 0;
        uint16_t nameLength = 0;
        uint16_t extraLength = 0;
        h.PeekAt(0, signature);
        h.PeekAt(26, nameLength);
        h.PeekAt(28, extraLength);
        const auto name = read(position + 30, nameLength);
        if (signature != kLocalHeader || std::string(name.begin(), name.end()) != record.name)
            refuse(Format(u"the local header of entry '%S' does not name it", record.name));
        uint16_t flags = 0;
        uint16_t method = 0;
        uint32_t crc = 0;
        uint32_t compressed32 = 0;
        uint32_t size32 = 0;
        h.PeekAt(6, flags);
        h.PeekAt(8, method);
        h.PeekAt(14, crc);
        h.PeekAt(18, compressed32);
        h.PeekAt(22, size32);
        uint64_t size = size32;
        uint64_t compressed = compressed32;
        const auto extra = read(position + 30 + nameLength, extraLength);
        zip64Sizes(CByteReader(extra.data(), extra.size()), size32, compressed32, size, compressed);
        // With a data descriptor the local header may leave the CRC and sizes to it.
        const bool described = (flags & 0x8) != 0 && crc == 0 && compressed == 0 && size == 0;
        if (method != record.method || (flags & 0x8) != (record.flags & 0x8) ||
            (!described && (crc != record.crc || compressed != record.compressedSize || size != record.size)))
            refuse(Format(u"the local header of entry '%S' disagrees with its central record", record.name));
        const auto dataEnd = CheckedAdd<uint64_t>(position + 30 + nameLength + extraLength, record.compressedSize);
        if (!dataEnd || *dataEnd > file.size)
            refuse(Format(u"entry '%S' runs past the end of the file", record.name));
        stored[record.index] = {position + 30 + nameLength + extraLength, record.compressedSize, record.size,
                                record.crc, record.method, record.flags};
        position = *dataEnd;
        if (record.flags & 0x8) {
            // A data descriptor: an optional signature, the CRC and both sizes (4 or 8 bytes each).
            const size_t got = static_cast<size_t>(std::min<uint64_t>(24, file.size - position));
            const auto descriptor = read(position, got);
            const CByteReader d(descriptor.data(), descriptor.size());
            uint32_t word = 0;
            const size_t skip = d.PeekAt(0, word) && word == kDataDescriptor && word != record.crc ? 4 : 0;
            uint32_t crc = 0;
            uint32_t compressed32 = 0;
            uint64_t compressed64 = 0;
            const bool crcOk = d.PeekAt(skip, crc) && crc == record.crc;
            if (crcOk && d.PeekAt(skip + 4, compressed32) && compressed32 == record.compressedSize)
                position += skip + 12;
            else if (crcOk && d.PeekAt(skip + 4, compressed64) && compressed64 == record.compressedSize)
                position += skip + 20;
            else
                refuse(Format(u"the data descriptor of entry '%S' does not match it", record.name));
        }
    }
    if (position != directoryAt)
        refuse(Format(u"bytes from offset %I64u to %I64u lie between the entries and the central directory", position,
                      directoryAt));
    return stored;
}

} // namespace

namespace {

// An unchanged entry read straight from the archive's file (pread, so no position is shared)
// through a zlib state of its own: any number of these may be read at once on several threads.
// It checks what libzip's reading checks: the declared size, the CRC and the deflate data.
class CStoredEntryStream final : public CStream {
public:
    CStoredEntryStream(std::shared_ptr<CZipArchive::OpenFile> file, const CZipArchive::StoredEntry& entry,
                       std::u16string name)
        : m_file(std::move(file)), m_entry(entry), m_name(std::move(name))
    {
        if (m_entry.method != ZIP_CM_DEFLATE)
            return;
        // A thread that reads one entry after another reuses its inflater (zlib keeps its state at
        // the stream's address, so the stream itself is handed on) and, when it is large enough,
        // its input buffer; an open stream's buffer is never larger than its entry needs.
        if (t_spare.z && inflateReset(t_spare.z.get()) == Z_OK) {
            // A reset keeps what input the last entry left unread.
            t_spare.z->next_in = Z_NULL;
            t_spare.z->avail_in = 0;
            m_z = std::move(t_spare.z);
            if (t_spare.input && t_spare.inputSize == InputSize()) {
                m_input = std::move(t_spare.input);
                m_inputSize = t_spare.inputSize;
            }
            return;
        }
        t_spare = {};
        auto z = std::make_unique<z_stream>();
        if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
        m_z = std::move(z);
    }
    ~CStoredEntryStream() override
    {
        if (!m_z)
            return;
        if (t_spare.z) {
            inflateEnd(m_z.get());
            return;
        }
        t_spare.z = std::move(m_z);
        if (m_input && m_inputSize == kChunk) {
            t_spare.input = std::move(m_input);
            t_spare.inputSize = m_inputSize;
        }
    }

    size_t Read(void* buffer, size_t count) override
    {
        if (count == 0)
            return 0;
        const uint64_t left = m_entry.size - m_produced;
        if (left == 0) {
            CheckNothingBeyond();
            return 0;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, count));
        const size_t got = m_entry.method == ZIP_CM_STORE ? ReadStored(buffer, want) : Inflate(buffer, want);
        if (got == 0)
            Fail(Format(u"the entry ends after %I64u of %I64u bytes", m_produced, m_entry.size));
        m_crc = Crc32(m_crc, buffer, got);
        m_produced += got;
        if (m_produced == m_entry.size && m_crc != m_entry.crc)
            Fail(ZipErrorText(ZIP_ER_CRC));
        return got;
    }
    void Write(const void*, size_t) override
    {
        throw CNotSupportedException(u"Zip entry streams are read-only", QV_THROW_SITE);
    }
    int64_t Seek(int64_t, SeekOrigin) override
    {
        throw CNotSupportedException(u"Zip entry streams cannot seek", QV_THROW_SITE);
    }
    int64_t GetPosition() const override { return static_cast<int64_t>(m_produced); }
    int64_t GetLength() const override { return static_cast<int64_t>(m_entry.size); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    bool CanSeek() const override { return false; }

private:
    static constexpr size_t kChunk = 256 * 1024;

    size_t InputSize() const
    {
        return static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(1, m_entry.compressedSize)));
    }

    // Up to count stored bytes, read as they lie.
    size_t ReadAtMost(void* buffer, size_t count)
    {
        const uint64_t left = m_entry.compressedSize - m_consumed;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, count));
        if (want == 0)
            return 0;
        if (!ReadAt(*m_file, m_entry.dataOffset + m_consumed, buffer, want))
            Fail(ZipErrorText(ZIP_ER_READ));
        m_consumed += want;
        return want;
    }

    size_t ReadStored(void* buffer, size_t count) { return ReadAtMost(buffer, count); }

    size_t Inflate(void* buffer, size_t count)
    {
        m_z->next_out = static_cast<Bytef*>(buffer);
        m_z->avail_out = static_cast<uInt>(std::min<size_t>(count, UINT32_MAX));
        while (m_z->avail_out == static_cast<uInt>(std::min<size_t>(count, UINT32_MAX)) && !m_ended) {
            if (m_z->avail_in == 0) {
                // Sized to the entry, and not cleared first: most entries are small.
                if (!m_input) {
                    m_inputSize = InputSize();
                    m_input.reset(new uint8_t[m_inputSize]);
                }
                const size_t got = ReadAtMost(m_input.get(), m_inputSize);
                if (got == 0)
                    break;
                m_z->next_in = m_input.get();
                m_z->avail_in = static_cast<uInt>(got);
            }
            const int ret = inflate(m_z.get(), Z_NO_FLUSH);
            if (ret == Z_STREAM_END)
                m_ended = true;
            else if (ret != Z_OK && !(ret == Z_BUF_ERROR && m_z->avail_in == 0))
                Fail(ZipErrorText(ZIP_ER_COMPRESSED_DATA));
        }
        return static_cast<size_t>(std::min<size_t>(count, UINT32_MAX) - m_z->avail_out);
    }

    // An entry whose data goes on past its declared size lies about it.
    void CheckNothingBeyond()
    {
        if (m_checkedEnd)
            return;
        m_checkedEnd = true;
        uint8_t probe;
        const bool more = m_entry.method == ZIP_CM_STORE ? ReadAtMost(&probe, 1) > 0 : Inflate(&probe, 1) > 0;
        if (more)
            Fail(Format(u"the entry holds more than its declared %I64u bytes", m_entry.size));
        if (m_entry.method == ZIP_CM_DEFLATE && !m_ended)
            Fail(ZipErrorText(ZIP_ER_COMPRESSED_DATA));
    }

    [[noreturn]] void Fail(const std::u16string& why)
    {
        throw CInvalidOperationException(Format(u"Unable to read zip entry '%s': %s", m_name, why), QV_THROW_SITE);
    }

    // An inflater (with its window, which zlib keeps across a reset) and an input buffer that a
    // finished stream left for the next one on its thread.
    struct Spare {
        std::unique_ptr<z_stream> z;
        std::unique_ptr<uint8_t[]> input;
        size_t inputSize = 0;
        Spare() = default;
        Spare(Spare&&) = default;
        Spare& operator=(Spare&& other) noexcept
        {
            End();
            z = std::move(other.z);
            input = std::move(other.input);
            inputSize = other.inputSize;
            return *this;
        }
        ~Spare() { End(); }
        void End()
        {
            if (z)
                inflateEnd(z.get());
            z.reset();
        }
    };
    static thread_local Spare t_spare;

    std::shared_ptr<CZipArchive::OpenFile> m_file;
    CZipArchive::StoredEntry m_entry;
    std::u16string m_name;
    std::unique_ptr<z_stream> m_z;
    std::unique_ptr<uint8_t[]> m_input;
    size_t m_inputSize = 0;
    uint64_t m_consumed = 0;
    uint64_t m_produced = 0;
    uint32_t m_crc = 0;
    bool m_ended = false;
    bool m_checkedEnd = false;
};

thread_local CStoredEntryStream::Spare CStoredEntryStream::t_spare;

// What the buffers of whole reads hold on all threads at once (stored and inflated bytes): past
// it, a thread reads its entry as a stream, so that the workers of a check stay inside the bound.
constexpr uint64_t kWholeReadMemory = 64ull << 20;
std::atomic<uint64_t> g_wholeReadBytes{0};

// A thread's buffer for whole reads, kept from one entry to the next (fresh memory costs a page
// fault every 4 KiB), its size counted in what all threads may hold.
class CWholeReadBuffer {
public:
    CWholeReadBuffer() = default;
    ~CWholeReadBuffer()
    {
        g_wholeReadBytes.fetch_sub(m_buffer.size());
    }
    CWholeReadBuffer(const CWholeReadBuffer&) = delete;
    CWholeReadBuffer& operator=(const CWholeReadBuffer&) = delete;

    // At least size bytes (their content undefined), or null when all threads' buffers would
    // hold more than they may.
    uint8_t* Get(size_t size)
    {
        if (size > m_buffer.size()) {
            const uint64_t more = size - m_buffer.size();
            if (g_wholeReadBytes.fetch_add(more) + more > kWholeReadMemory) {
                g_wholeReadBytes.fetch_sub(more);
                return nullptr;
            }
            // Freed first: the old content is not worth a copy.
            RawBuffer().swap(m_buffer);
            m_buffer.resize(size);
        }
        return m_buffer.data();
    }

private:
    RawBuffer m_buffer;
};

thread_local CWholeReadBuffer t_wholeInput;
thread_local CWholeReadBuffer t_wholeOutput;

// A stored entry whose sizes disagree is the stream's to word.
bool ReadableWhole(const CZipArchive::StoredEntry& entry)
{
    return entry.method == ZIP_CM_DEFLATE || entry.compressedSize == entry.size;
}

bool FitsWholeRead(const CZipArchive::StoredEntry& entry)
{
    return entry.size <= CZipArchiveEntry::kWholeReadLimit && entry.compressedSize <= CZipArchiveEntry::kWholeReadLimit &&
           ReadableWhole(entry);
}

// An unchanged entry read whole into out (entry.size bytes): its stored bytes at once, inflated
// in one call. Only what checks out (the declared size exactly, the CRC) is a success; anything
// else is left to the stream, which words the error.
bool ReadStoredWhole(const CZipArchive::OpenFile& file, const CZipArchive::StoredEntry& entry, uint8_t* out)
{
    const size_t size = static_cast<size_t>(entry.size);
    if (entry.method != ZIP_CM_DEFLATE) {
        if (!ReadAt(file, entry.dataOffset, out, size))
            return false;
    } else {
        const size_t stored = static_cast<size_t>(entry.compressedSize);
        // Past the limit, the stored bytes are held only while they are inflated: no larger
        // than the content that the caller takes.
        RawBuffer large;
        if (stored > CZipArchiveEntry::kWholeReadLimit)
            large.resize(stored);
        uint8_t* const input = !large.empty() ? large.data() : t_wholeInput.Get(std::max<size_t>(stored, 1));
        if (!input || !ReadAt(file, entry.dataOffset, input, stored))
            return false;
        // One inflater per thread, kept: a check reads thousands of entries.
        thread_local std::optional<CWholeInflater> inflater;
        if (!inflater)
            inflater.emplace();
        if (!inflater->InflateExactly(input, stored, out, size))
            return false;
    }
    return Crc32(0, out, size) == entry.crc;
}
} // namespace

namespace {

// The data of an entry added in this session, as libzip reads it when it commits: the bytes as
// they are, or, once deflated (at the commit, or when the archive spills entries to bound its
// memory), the raw deflate stream with its size and CRC, which libzip then copies as it copies an
// unchanged entry. A spilled entry's stored bytes wait in the archive's spill file instead of
// memory.
struct EntrySource {
    CZipArchiveEntry::Pending data;
    bool compress = false;
    // Ciphertext: deflated as stored blocks.
    bool incompressible = false;
    bool deflated = false;
    std::vector<uint8_t> stream;
    uint32_t crc = 0;
    // Where the stored bytes lie in the spill file, once spilled.
    std::shared_ptr<CZipArchive::OpenFile> spillFile;
    CZipArchive::StoredEntry spilled;
    zip_uint64_t offset = 0;
    zip_error_t error;
    time_t mtime = time(nullptr);
    // Set while the commit deflates the entries beside libzip's copying of the unchanged ones:
    // libzip's first look at this entry waits for it.
    std::shared_future<void> ready;

    EntrySource(CZipArchiveEntry::Pending bytes, bool deflate) : data(std::move(bytes)), compress(deflate)
    {
        zip_error_init(&error);
    }
    ~EntrySource() { zip_error_fini(&error); }
    EntrySource(const EntrySource&) = delete;
    EntrySource& operator=(const EntrySource&) = delete;

    bool IsSpilled() const { return spillFile != nullptr; }

    // Level 6 through the core's deflate stream, as libzip would have been asked to; stored
    // blocks for bytes that do not compress.
    void Deflate()
    {
        if (incompressible) {
            stream = DeflateStored(data.data, data.size);
        } else {
            auto out = std::make_shared<CMemoryStream>();
            {
                CDeflateStream deflate(out, CompressionMode::Compress);
                deflate.Write(data.data, data.size);
                deflate.Finish();
            }
            stream = out->TakeBuffer();
        }
        crc = Crc32(0, data.data, data.size);
        deflated = true;
    }

    // What the commit writes: the deflate stream, or the bytes themselves.
    const uint8_t* StoredBytes() const { return deflated ? stream.data() : data.data; }
    uint64_t StoredSize() const { return deflated ? stream.size() : data.size; }
};

using SharedEntrySource = std::shared_ptr<EntrySource>;

zip_int64_t EntrySourceCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    EntrySource& source = **static_cast<SharedEntrySource*>(userdata);
    if (source.ready.valid())
        source.ready.wait();
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source.offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_uint64_t size = source.IsSpilled() ? source.spilled.compressedSize : source.StoredSize();
        const zip_uint64_t count = std::min<zip_uint64_t>({length, size - source.offset, INT32_MAX});
        if (count > 0 && source.IsSpilled()) {
            if (!ReadAt(*source.spillFile, source.spilled.dataOffset + source.offset, data, static_cast<size_t>(count))) {
                zip_error_set(&source.error, ZIP_ER_READ, errno ? errno : EIO);
                return -1;
            }
        } else if (count > 0) {
            std::memcpy(data, source.StoredBytes() + source.offset, static_cast<size_t>(count));
        }
        source.offset += count;
        return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t* st = StatReply(data, length, source.error);
        if (!st)
            return -1;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st->mtime = source.mtime;
        // Deflated already: libzip takes the bytes as they are.
        auto deflated = [st](zip_uint64_t compressedSize, uint32_t crc) {
            st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            st->comp_size = compressedSize;
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = crc;
        };
        if (source.IsSpilled()) {
            st->size = source.spilled.size;
            if (source.spilled.method == ZIP_CM_DEFLATE)
                deflated(source.spilled.compressedSize, source.spilled.crc);
        } else {
            st->size = source.data.size;
            if (source.deflated)
                deflated(source.stream.size(), source.crc);
        }
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
        delete static_cast<SharedEntrySource*>(userdata);
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Every entry to be compressed is deflated before libzip commits, on all cores: libzip would
// deflate them one after the other. A large entry is deflated in pieces on several cores at
// once (each piece given the input before it as dictionary), so that one large part does not
// keep the others waiting. A failure leaves that entry to libzip.
void DeflateOnAllCores(const std::vector<EntrySource*>& sources)
{
    constexpr uint64_t kBytesPerWorker = 1u << 20;
    constexpr size_t kPiece = 1u << 20;
    constexpr size_t kDictionary = 32 * 1024;
    struct Task {
        EntrySource* source;
        size_t piece; // of the source's pieces; a source of one piece is deflated whole
        size_t pieces;
    };
    std::vector<Task> tasks;
    uint64_t total = 0;
    for (EntrySource* source : sources) {
        total += source->data.size;
        const size_t pieces =
            source->data.size > 2 * kPiece && !source->incompressible ? (source->data.size + kPiece - 1) / kPiece : 1;
        for (size_t p = 0; p < pieces; ++p)
            tasks.push_back({source, p, pieces});
    }
    std::vector<std::vector<uint8_t>> outputs(tasks.size());
    std::vector<uint32_t> crcs(tasks.size());
    const size_t workers = static_cast<size_t>(std::min<uint64_t>(CoreCount(), total / kBytesPerWorker + 1));
    const auto errors = RunOnCores(tasks.size(), workers, [&](size_t i) {
        const Task& task = tasks[i];
        EntrySource& source = *task.source;
        if (task.pieces == 1) {
            source.Deflate();
            return;
        }
        const size_t at = task.piece * kPiece;
        const size_t size = std::min(kPiece, source.data.size - at);
        const size_t dictionary = std::min(at, kDictionary);
        outputs[i] = DeflatePiece(source.data.data + at, size, source.data.data + at - dictionary, dictionary,
                                  task.piece + 1 == task.pieces);
        crcs[i] = Crc32(0, source.data.data + at, size);
    });
    // The pieces of each source, in order, make its stream, and their CRCs its CRC.
    for (size_t i = 0; i < tasks.size();) {
        const Task& first = tasks[i];
        EntrySource& source = *first.source;
        bool failed = false;
        for (size_t k = i; k < i + first.pieces; ++k)
            failed = failed || errors[k];
        if (first.pieces > 1 && !failed) {
            uint64_t size = 0;
            for (size_t k = i; k < i + first.pieces; ++k)
                size += outputs[k].size();
            source.stream.clear();
            source.stream.reserve(static_cast<size_t>(size));
            uLong crc = crc32(0L, Z_NULL, 0);
            for (size_t k = i; k < i + first.pieces; ++k) {
                source.stream.insert(source.stream.end(), outputs[k].begin(), outputs[k].end());
                outputs[k] = std::vector<uint8_t>();
                const size_t length = std::min(kPiece, source.data.size - (k - i) * kPiece);
                crc = crc32_combine(crc, crcs[k], static_cast<z_off_t>(length));
            }
            source.crc = static_cast<uint32_t>(crc);
            source.deflated = true;
        } else if (failed) {
            source.stream = std::vector<uint8_t>();
            source.deflated = false;
        }
        i += first.pieces;
    }
}

} // namespace

// An added entry that waits in the spill file: the file, and where its stored bytes lie.
struct SpilledEntry {
    std::shared_ptr<CZipArchive::OpenFile> file;
    CZipArchive::StoredEntry stored;
};

struct CZipArchive::Native {
    zip_t* archive = nullptr;
    std::shared_ptr<OpenFile> file;
    // The bytes of added entries that the archive holds in memory (copies it made), and how many
    // it holds before it moves them into its spill file: an unlinked file beside the archive,
    // where they wait for the commit as the commit will write them.
    uint64_t memoryBytes = 0;
    uint64_t memoryLimit = CZipArchive::kDefaultAddedMemory;
    std::shared_ptr<OpenFile> spill;
    // Every live index of each name, lowest first; built once and kept up to date by every
    // edit, since rebuilding it per call makes a long series of edits quadratic.
    std::map<std::string, std::vector<zip_uint64_t>> index;
    bool indexBuilt = false;
    std::map<std::string, SharedEntrySource> pending;
    // By libzip's index at opening; empty without a file.
    std::vector<StoredEntry> stored;

    void BuildIndex()
    {
        if (indexBuilt)
            return;
        index.clear();
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
            if (name)
                index[name].push_back(static_cast<zip_uint64_t>(i));
        }
        indexBuilt = true;
    }

    std::vector<EntrySource*> ToDeflate() const
    {
        std::vector<EntrySource*> sources;
        for (const auto& [name, source] : pending)
            if (source->compress && !source->deflated && !source->IsSpilled() && source->data.size > 0)
                sources.push_back(source.get());
        return sources;
    }

    // The entries to be deflated, deflated on all cores beside the commit: libzip writes the
    // entries in order, the unchanged ones (copied raw) before the added ones, and an added one
    // waits for the deflating when libzip first looks at it. Without a thread, they are deflated
    // first; a failure leaves an entry to libzip.
    std::shared_future<void> StartDeflating()
    {
        const std::vector<EntrySource*> sources = ToDeflate();
        if (sources.empty())
            return {};
        try {
            std::shared_future<void> done = std::async(std::launch::async, [sources] {
                                                DeflateOnAllCores(sources);
                                            }).share();
            for (EntrySource* source : sources)
                source->ready = done;
            return done;
        } catch (const std::system_error&) {
        }
        try {
            DeflateOnAllCores(sources);
        } catch (...) {
        }
        return {};
    }

    // libzip's commit, the deflating beside it done before it returns (borrowed bytes must
    // outlive neither).
    int Commit()
    {
        const std::shared_future<void> deflating = StartDeflating();
        const int result = zip_close(archive);
        if (deflating.valid())
            deflating.wait();
        return result;
    }

    // The added entries that the archive holds in memory go to the spill file, deflated on all
    // cores first when they are to be deflated.
    void Spill(const std::u16string& path)
    {
        std::vector<EntrySource*> moving;
        for (const auto& [name, source] : pending)
            if (source->data.owner && !source->IsSpilled())
                moving.push_back(source.get());
        if (moving.empty())
            return;
        std::vector<EntrySource*> deflating;
        for (EntrySource* source : moving)
            if (source->compress && !source->deflated && source->data.size > 0)
                deflating.push_back(source);
        DeflateOnAllCores(deflating);
        if (!spill)
            spill = CreateSpillFile(path);
        for (EntrySource* source : moving) {
            uint32_t crc = source->crc;
            if (!source->deflated)
                crc = Crc32(0, source->data.data, source->data.size);
            const uint64_t at = spill->size;
            WriteSpill(path, at, source->StoredBytes(), static_cast<size_t>(source->StoredSize()));
            source->spilled = {at, source->StoredSize(), source->data.size, crc,
                               static_cast<uint16_t>(source->deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE), 0};
            source->spillFile = spill;
            memoryBytes -= source->data.size;
            source->data = {nullptr, 0, nullptr};
            source->stream = std::vector<uint8_t>(); // '= {}' would keep the capacity
        }
        // The deflated pieces were made on worker threads, whose heaps would keep them.
        ReturnFreedMemory();
    }

    static std::shared_ptr<OpenFile> CreateSpillFile(const std::u16string& path)
    {
        const std::string archive = ToUtf8(path);
        const size_t slash = archive.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : archive.substr(0, slash);
        auto file = std::make_shared<OpenFile>();
        file->fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (file->fd < 0) {
            // A file system without unnamed files: a named one, gone from the folder at once,
            // and named as libzip names its own, so that a crash in between leaves nothing unknown.
            std::string name = archive + ".XXXXXX";
            file->fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (file->fd >= 0)
                ::unlink(name.c_str());
        }
        if (file->fd < 0)
            ThrowWriteError(path, errno);
        return file;
    }

    void WriteSpill(const std::u16string& path, uint64_t at, const uint8_t* bytes, size_t count)
    {
        for (size_t done = 0; done < count;) {
            const ssize_t n = ::pwrite(spill->fd, bytes + done, count - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ThrowWriteError(path, n < 0 ? errno : ENOSPC);
            done += static_cast<size_t>(n);
        }
        spill->size = std::max<uint64_t>(spill->size, at + count);
    }

    [[noreturn]] static void ThrowWriteError(const std::u16string& path, int error)
    {
        throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(error),
                                       Format(u"Unable to write zip archive '%s': %S", path, std::strerror(error)),
                                       QV_THROW_SITE);
    }
};

namespace {

[[noreturn]] void ThrowOpenError(const std::u16string& path, int error, int savedErrno)
{
    if (error == ZIP_ER_NOENT)
        throw QVWin32::CWin32Exception(kErrorFileNotFound, Format(u"Zip archive '%s' does not exist", path),
                                       QV_THROW_SITE);
    if (error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_TMPOPEN)
        throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(savedErrno ? savedErrno : EIO),
                                       Format(u"Unable to open zip archive '%s': %s", path, ZipErrorText(error)),
                                       QV_THROW_SITE);
    throw CInvalidOperationException(Format(u"Invalid zip archive '%s': %s", path, ZipErrorText(error)), QV_THROW_SITE);
}

// A read-only archive over the open file.
zip_t* OpenOverFile(const std::u16string& path, const std::shared_ptr<CZipArchive::OpenFile>& file)
{
    zip_error_t error;
    zip_error_init(&error);
    auto* userdata = new FileSource(file);
    zip_source_t* source = zip_source_function_create(FileSourceCallback, userdata, &error);
    if (!source) {
        delete userdata;
        zip_error_fini(&error);
        throw std::bad_alloc();
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        const int code = zip_error_code_zip(&error);
        const int system = zip_error_code_system(&error);
        zip_error_fini(&error);
        ThrowOpenError(path, code, system);
    }
    zip_error_fini(&error);
    return archive;
}

} // namespace

CZipArchive::CZipArchive(const std::u16string& path, ZipArchiveMode mode) : m_path(path), m_mode(mode)
{
    int flags = 0;
    switch (mode) {
    case ZipArchiveMode::Read:
        flags = ZIP_RDONLY;
        break;
    case ZipArchiveMode::Create:
        flags = ZIP_CREATE | ZIP_TRUNCATE;
        break;
    case ZipArchiveMode::Update:
        flags = 0;
        break;
    default:
        throw CArgumentOutOfRangeException(u"mode", Format(u"%d", static_cast<int>(mode)), u"Unknown zip archive mode",
                                           QV_THROW_SITE);
    }
    m_native = std::make_unique<Native>();
    if (mode == ZipArchiveMode::Read) {
        m_native->file = OpenArchiveFile(path);
        m_native->archive = OpenOverFile(path, m_native->file);
    } else {
        // libzip writes an updated archive through the path; the descriptor opened first serves
        // the workers, and must be of the file that libzip opened.
        if (mode == ZipArchiveMode::Update)
            m_native->file = OpenArchiveFile(path);
        const std::string utf8 = ToUtf8(path);
        int error = 0;
        errno = 0;
        m_native->archive = zip_open(utf8.c_str(), flags, &error);
        if (!m_native->archive)
            ThrowOpenError(path, error, errno);
        struct stat opened {};
        struct stat named {};
        if (m_native->file && (::fstat(m_native->file->fd, &opened) != 0 || ::stat(utf8.c_str(), &named) != 0 ||
                               opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) {
            zip_discard(m_native->archive);
            m_native->archive = nullptr;
            throw CInvalidOperationException(Format(u"Zip archive '%s' was replaced while it was opened", path),
                                             QV_THROW_SITE);
        }
    }
    if (m_native->file) {
        try {
            m_native->stored = RequireEntriesTileTheFile(m_native->archive, *m_native->file, path);
        } catch (...) {
            zip_discard(m_native->archive);
            m_native->archive = nullptr;
            throw;
        }
    }
}

CZipArchive::CZipArchive(const std::u16string& path, std::shared_ptr<OpenFile> file,
                         std::vector<StoredEntry> stored)
    : m_path(path), m_mode(ZipArchiveMode::Read)
{
    m_native = std::make_unique<Native>();
    m_native->file = std::move(file);
    m_native->stored = std::move(stored);
    m_native->archive = OpenOverFile(path, m_native->file);
}

std::unique_ptr<CZipArchive> CZipArchive::OpenReader() const
{
    RequireOpen();
    if (!m_native->file)
        throw CInvalidOperationException(Format(u"Zip archive '%s' has no file to read yet", m_path), QV_THROW_SITE);
    return std::unique_ptr<CZipArchive>(new CZipArchive(m_path, m_native->file, m_native->stored));
}

CZipArchive::~CZipArchive()
{
    if (!m_native || !m_native->archive)
        return;
    if (m_native->Commit() != 0) {
        // Nothing may escape a destructor; the changes are dropped whole and the failure is traced.
        QV_TRACE(QVTrace::Core(), Diagnostics::TraceEventType::Error, u"Unable to write zip archive '%s': %S", m_path,
                 zip_strerror(m_native->archive));
        zip_discard(m_native->archive);
    }
}

void CZipArchive::RequireOpen() const
{
    if (!m_native || !m_native->archive)
        throw CInvalidOperationException(Format(u"Zip archive '%s' is closed", m_path), QV_THROW_SITE);
}

void CZipArchive::RequireWritable() const
{
    RequireOpen();
    if (m_mode == ZipArchiveMode::Read)
        throw CInvalidOperationException(Format(u"Zip archive '%s' is open read-only", m_path), QV_THROW_SITE);
}

std::vector<std::u16string> CZipArchive::GetEntryNames() const
{
    RequireOpen();
    std::vector<std::u16string> names;
    const zip_int64_t count = zip_get_num_entries(m_native->archive, 0);
    names.reserve(static_cast<size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(m_native->archive, static_cast<zip_uint64_t>(i), 0);
        if (name)
            names.push_back(FromUtf8(name));
    }
    return names;
}

size_t CZipArchive::GetEntryCount() const
{
    RequireOpen();
    size_t count = 0;
    const zip_int64_t all = zip_get_num_entries(m_native->archive, 0);
    for (zip_int64_t i = 0; i < all; ++i)
        if (zip_get_name(m_native->archive, static_cast<zip_uint64_t>(i), 0))
            ++count;
    return count;
}

std::optional<CZipArchiveEntry> CZipArchive::GetEntry(const std::u16string& name) const
{
    RequireOpen();
    m_native->BuildIndex();
    const auto found = m_native->index.find(ToUtf8(name));
    if (found == m_native->index.end())
        return std::nullopt;
    const zip_uint64_t at = found->second.front();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_native->archive, at, 0, &st) != 0)
        throw CInvalidOperationException(
            Format(u"Unable to read zip entry '%s' of '%s': %S", name, m_path, zip_strerror(m_native->archive)),
            QV_THROW_SITE);
    const uint64_t length = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    const uint64_t compressedLength = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    const bool compressed = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE;
    const auto pending = m_native->pending.find(found->first);
    if (pending != m_native->pending.end()) {
        const EntrySource& source = *pending->second;
        if (source.IsSpilled()) {
            CZipArchiveEntry entry(this, at, name, source.spilled.size, 0, source.compress);
            entry.m_spilled = std::make_shared<const SpilledEntry>(SpilledEntry{source.spillFile, source.spilled});
            return entry;
        }
        CZipArchiveEntry entry(this, at, name, source.data.size, 0, source.compress);
        entry.m_pending = source.data;
        return entry;
    }
    CZipArchiveEntry entry(this, at, name, length, compressedLength, compressed);
    entry.m_crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    return entry;
}

// Added entries read from memory or from the spill file: libzip cannot read them before its commit.
std::unique_ptr<CStream> CZipArchiveEntry::OpenAdded() const
{
    m_archive->RequireOpen();
    if (m_pending)
        return std::make_unique<CReadOnlySharedMemoryStream>(m_pending->data, m_pending->size, m_pending->owner);
    if (m_spilled)
        return std::make_unique<CStoredEntryStream>(m_spilled->file, m_spilled->stored, m_name);
    return nullptr;
}

std::unique_ptr<CStream> CZipArchiveEntry::Open() const
{
    if (auto added = OpenAdded())
        return added;
    zip_file_t* file = zip_fopen_index(m_archive->m_native->archive, m_index, 0);
    if (!file)
        throw CInvalidOperationException(Format(u"Unable to open zip entry '%s' of '%s': %S", m_name,
                                                m_archive->m_path, zip_strerror(m_archive->m_native->archive)),
                                         QV_THROW_SITE);
    return std::make_unique<CZipEntryStream>(ZipFilePtr(file), m_name, m_length);
}

// The entry as it lies in the archive's file, when it can be read from there; null for an entry
// added in this session, or one that only libzip can read (encrypted, or of another method than
// store and deflate).
const CZipArchive::StoredEntry* CZipArchive::StoredInFile(const CZipArchiveEntry& entry) const
{
    if (entry.m_pending || entry.m_spilled || !m_native->file || entry.m_index >= m_native->stored.size())
        return nullptr;
    const StoredEntry& stored = m_native->stored[entry.m_index];
    constexpr uint16_t kEncrypted = 0x1;
    if ((stored.flags & kEncrypted) || (stored.method != ZIP_CM_STORE && stored.method != ZIP_CM_DEFLATE) ||
        stored.size != entry.m_length)
        return nullptr;
    return &stored;
}

std::unique_ptr<CStream> CZipArchiveEntry::OpenConcurrent() const
{
    if (auto added = OpenAdded())
        return added;
    const CZipArchive::StoredEntry* stored = m_archive->StoredInFile(*this);
    return stored ? std::make_unique<CStoredEntryStream>(m_archive->m_native->file, *stored, m_name) : nullptr;
}

bool CZipArchiveEntry::ReadWhole(std::vector<uint8_t>& output) const
{
    const CZipArchive::StoredEntry* stored = m_archive->StoredInFile(*this);
    if (!stored || !ReadableWhole(*stored))
        return false;
    output.resize(static_cast<size_t>(stored->size));
    uint8_t none = 0;
    return ReadStoredWhole(*m_archive->m_native->file, *stored, output.empty() ? &none : output.data());
}

std::optional<std::span<const uint8_t>> CZipArchiveEntry::ViewWhole() const
{
    const CZipArchive::StoredEntry* stored = m_archive->StoredInFile(*this);
    if (!stored || !FitsWholeRead(*stored))
        return std::nullopt;
    const size_t size = static_cast<size_t>(stored->size);
    uint8_t* const out = t_wholeOutput.Get(std::max<size_t>(size, 1));
    if (!out || !ReadStoredWhole(*m_archive->m_native->file, *stored, out))
        return std::nullopt;
    return std::span<const uint8_t>(out, size);
}

void CZipArchive::AddEntry(const std::u16string& name, const void* data, size_t size, bool compress)
{
    RequireWritable();
    auto copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                       static_cast<const uint8_t*>(data) + size);
    AddSource(name, CZipArchiveEntry::Pending{copy->data(), copy->size(), copy}, compress);
}

void CZipArchive::AddEntry(const std::u16string& name, std::vector<uint8_t>&& data, bool compress)
{
    AddOwned(name, std::move(data), compress, false);
}

void CZipArchive::AddEntryBorrowed(const std::u16string& name, const void* data, size_t size, bool compress)
{
    RequireWritable();
    AddSource(name, CZipArchiveEntry::Pending{static_cast<const uint8_t*>(data), size, nullptr}, compress);
}

void CZipArchive::AddIncompressibleEntry(const std::u16string& name, std::vector<uint8_t>&& data, bool compress)
{
    AddOwned(name, std::move(data), compress, true);
}

void CZipArchive::AddOwned(const std::u16string& name, std::vector<uint8_t>&& data, bool compress, bool incompressible)
{
    RequireWritable();
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(data));
    AddSource(name, CZipArchiveEntry::Pending{owned->data(), owned->size(), owned}, compress, incompressible);
}

void CZipArchive::AddSource(const std::u16string& name, CZipArchiveEntry::Pending data, bool compress,
                            bool incompressible)
{
    const std::string utf8 = ToUtf8(name);
    if (utf8.empty())
        throw CArgumentException(u"name", u"A zip entry needs a name", QV_THROW_SITE);
    // Replacing in place would keep the old entry's compression settings: delete and add instead.
    DeleteEntry(name);
    auto shared = std::make_shared<EntrySource>(std::move(data), compress);
    shared->incompressible = incompressible;
    if (m_entryTime)
        shared->mtime = static_cast<time_t>(*m_entryTime);
    auto* userdata = new SharedEntrySource(shared);
    zip_source_t* source = zip_source_function(m_native->archive, EntrySourceCallback, userdata);
    if (!source) {
        delete userdata;
        throw CInvalidOperationException(
            Format(u"Unable to add zip entry '%s' to '%s': %S", name, m_path, zip_strerror(m_native->archive)),
            QV_THROW_SITE);
    }
    const zip_int64_t index = zip_file_add(m_native->archive, utf8.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        throw CInvalidOperationException(
            Format(u"Unable to add zip entry '%s' to '%s': %S", name, m_path, zip_strerror(m_native->archive)),
            QV_THROW_SITE);
    }
    m_native->BuildIndex();
    m_native->index[utf8].push_back(static_cast<zip_uint64_t>(index));
    if (shared->data.owner)
        m_native->memoryBytes += shared->data.size;
    m_native->pending[utf8] = std::move(shared);
    // libzip's default deflate level is zlib's slowest; 6 is the container writer's own choice.
    if (zip_set_file_compression(m_native->archive, static_cast<zip_uint64_t>(index),
                                 compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, compress ? kDeflateLevel : 0) != 0)
        throw CInvalidOperationException(Format(u"Unable to set the compression of zip entry '%s' in '%s': %S", name,
                                                m_path, zip_strerror(m_native->archive)),
                                         QV_THROW_SITE);
    if (m_native->memoryBytes > m_native->memoryLimit)
        m_native->Spill(m_path);
}

void CZipArchive::SetAddedMemoryLimit(uint64_t bytes)
{
    RequireOpen();
    m_native->memoryLimit = bytes;
    if (m_native->memoryBytes > bytes && m_mode != ZipArchiveMode::Read)
        m_native->Spill(m_path);
}

uint64_t CZipArchive::GetAddedMemoryBytes() const noexcept
{
    return m_native ? m_native->memoryBytes : 0;
}

bool CZipArchive::DeleteEntry(const std::u16string& name)
{
    RequireWritable();
    m_native->BuildIndex();
    const auto found = m_native->index.find(ToUtf8(name));
    if (found == m_native->index.end())
        return false;
    if (zip_delete(m_native->archive, found->second.front()) != 0)
        throw CInvalidOperationException(
            Format(u"Unable to delete zip entry '%s' from '%s': %S", name, m_path, zip_strerror(m_native->archive)),
            QV_THROW_SITE);
    // libzip keeps the other indices as they are until it commits.
    if (const auto pending = m_native->pending.find(found->first); pending != m_native->pending.end()) {
        if (pending->second->data.owner && !pending->second->IsSpilled())
            m_native->memoryBytes -= pending->second->data.size;
        m_native->pending.erase(pending);
    }
    found->second.erase(found->second.begin());
    if (found->second.empty())
        m_native->index.erase(found);
    return true;
}

void CZipArchive::Close()
{
    if (!m_native || !m_native->archive)
        return;
    zip_t* archive = m_native->archive;
    if (m_native->Commit() != 0) {
        const std::u16string why = FromUtf8(zip_strerror(archive));
        zip_error_t* error = zip_get_error(archive);
        const int system = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
        zip_discard(archive);
        m_native->archive = nullptr;
        const std::u16string message = Format(u"Unable to write zip archive '%s': %s", m_path, why);
        if (system != 0)
            throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(system), message, QV_THROW_SITE);
        throw CInvalidOperationException(message, QV_THROW_SITE);
    }
    m_native->archive = nullptr;
}

bool CZipArchive::IsTemporaryFileName(std::u16string_view archiveFileName, std::u16string_view fileName) noexcept
{
    constexpr size_t kRandomPart = 6;
    if (archiveFileName.empty() || fileName.size() != archiveFileName.size() + 1 + kRandomPart ||
        fileName.substr(0, archiveFileName.size()) != archiveFileName || fileName[archiveFileName.size()] != u'.')
        return false;
    for (const char16_t c : fileName.substr(archiveFileName.size() + 1))
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    return true;
}

} // namespace QVCore::IO::Compression
