#include "core/zip/ZipArchive.h"

#include "core/base/Handle.h"
#include "core/base/Parallel.h"
#include "core/base/String.h"
#include "core/crypto/DeflateStream.h"
#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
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

// The data of an entry added in this session, as libzip reads it when it commits: the bytes as
// they are, or, once Close has deflated them, the raw deflate stream with its size and CRC,
// which libzip then copies as it copies an unchanged entry.
struct EntrySource {
    CZipArchiveEntry::Pending data;
    bool compress = false;
    bool deflated = false;
    std::vector<uint8_t> stream;
    uint32_t crc = 0;
    zip_uint64_t offset = 0;
    zip_error_t error;
    time_t mtime = time(nullptr);

    EntrySource(CZipArchiveEntry::Pending bytes, bool deflate) : data(std::move(bytes)), compress(deflate)
    {
        zip_error_init(&error);
    }
    ~EntrySource() { zip_error_fini(&error); }
    EntrySource(const EntrySource&) = delete;
    EntrySource& operator=(const EntrySource&) = delete;

    // Level 6 through the core's deflate stream, as libzip would have been asked to.
    void Deflate()
    {
        auto out = std::make_shared<CMemoryStream>();
        {
            CDeflateStream deflate(out, CompressionMode::Compress);
            deflate.Write(data.data, data.size);
            deflate.Finish();
        }
        stream = out->TakeBuffer();
        uLong value = crc32(0L, Z_NULL, 0);
        for (size_t at = 0; at < data.size;) {
            const uInt piece = static_cast<uInt>(std::min<size_t>(data.size - at, 1u << 30));
            value = crc32(value, data.data + at, piece);
            at += piece;
        }
        crc = static_cast<uint32_t>(value);
        deflated = true;
    }
};

using SharedEntrySource = std::shared_ptr<EntrySource>;

zip_int64_t EntrySourceCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    EntrySource& source = **static_cast<SharedEntrySource*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source.offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const uint8_t* bytes = source.deflated ? source.stream.data() : source.data.data;
        const zip_uint64_t size = source.deflated ? source.stream.size() : source.data.size;
        const zip_uint64_t count = std::min<zip_uint64_t>({length, size - source.offset, INT64_MAX});
        if (count > 0)
            std::memcpy(data, bytes + source.offset, static_cast<size_t>(count));
        source.offset += count;
        return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&source.error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st->size = source.data.size;
        st->mtime = source.mtime;
        if (source.deflated) {
            st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            st->comp_size = source.stream.size();
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = source.crc;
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
// deflate them one after the other. A failure leaves that entry to libzip.
void DeflateOnAllCores(const std::vector<EntrySource*>& sources)
{
    constexpr uint64_t kBytesPerWorker = 1u << 20;
    uint64_t total = 0;
    for (const EntrySource* source : sources)
        total += source->data.size;
    const size_t workers = static_cast<size_t>(std::min<uint64_t>(CoreCount(), total / kBytesPerWorker + 1));
    RunOnCores(sources.size(), workers, [&sources](size_t i) {
        try {
            sources[i]->Deflate();
        } catch (...) {
            sources[i]->stream = {};
            throw;
        }
    });
}

} // namespace

struct CZipArchive::Native {
    zip_t* archive = nullptr;
    // Every live index of each name, lowest first; built once and kept up to date by every
    // edit, since rebuilding it per call makes a long series of edits quadratic.
    std::map<std::string, std::vector<zip_uint64_t>> index;
    bool indexBuilt = false;
    std::map<std::string, SharedEntrySource> pending;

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

    void DeflatePending()
    {
        std::vector<EntrySource*> sources;
        for (const auto& [name, source] : pending)
            if (source->compress && !source->deflated && source->data.size > 0)
                sources.push_back(source.get());
        DeflateOnAllCores(sources);
    }
};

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
    const std::string utf8 = ToUtf8(path);
    int error = 0;
    errno = 0;
    zip_t* archive = zip_open(utf8.c_str(), flags, &error);
    if (!archive) {
        const int savedErrno = errno;
        if (error == ZIP_ER_NOENT)
            throw QVWin32::CWin32Exception(kErrorFileNotFound, Format(u"Zip archive '%s' does not exist", path),
                                           QV_THROW_SITE);
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_TMPOPEN)
            throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(savedErrno ? savedErrno : EIO),
                                           Format(u"Unable to open zip archive '%s': %s", path, ZipErrorText(error)),
                                           QV_THROW_SITE);
        throw CInvalidOperationException(Format(u"Invalid zip archive '%s': %s", path, ZipErrorText(error)),
                                         QV_THROW_SITE);
    }
    m_native = std::make_unique<Native>();
    m_native->archive = archive;
}

CZipArchive::~CZipArchive()
{
    if (!m_native || !m_native->archive)
        return;
    try {
        m_native->DeflatePending();
    } catch (...) {
        // libzip deflates what is left.
    }
    if (zip_close(m_native->archive) != 0) {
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
        CZipArchiveEntry entry(this, at, name, pending->second->data.size, 0, pending->second->compress);
        entry.m_pending = pending->second->data;
        return entry;
    }
    return CZipArchiveEntry(this, at, name, length, compressedLength, compressed);
}

std::unique_ptr<CStream> CZipArchiveEntry::Open() const
{
    m_archive->RequireOpen();
    if (m_pending)
        return std::make_unique<CReadOnlySharedMemoryStream>(m_pending->data, m_pending->size, m_pending->owner);
    zip_file_t* file = zip_fopen_index(m_archive->m_native->archive, m_index, 0);
    if (!file)
        throw CInvalidOperationException(Format(u"Unable to open zip entry '%s' of '%s': %S", m_name,
                                                m_archive->m_path, zip_strerror(m_archive->m_native->archive)),
                                         QV_THROW_SITE);
    return std::make_unique<CZipEntryStream>(ZipFilePtr(file), m_name, m_length);
}

void CZipArchive::AddEntry(const std::u16string& name, const void* data, size_t size, bool compress)
{
    RequireWritable();
    auto copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                       static_cast<const uint8_t*>(data) + size);
    AddSource(name, CZipArchiveEntry::Pending{copy->data(), copy->size(), copy}, compress);
}

void CZipArchive::AddEntryBorrowed(const std::u16string& name, const void* data, size_t size, bool compress)
{
    RequireWritable();
    AddSource(name, CZipArchiveEntry::Pending{static_cast<const uint8_t*>(data), size, nullptr}, compress);
}

void CZipArchive::AddSource(const std::u16string& name, CZipArchiveEntry::Pending data, bool compress)
{
    const std::string utf8 = ToUtf8(name);
    if (utf8.empty())
        throw CArgumentException(u"name", u"A zip entry needs a name", QV_THROW_SITE);
    // Replacing in place would keep the old entry's compression settings: delete and add instead.
    DeleteEntry(name);
    auto shared = std::make_shared<EntrySource>(std::move(data), compress);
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
    m_native->pending[utf8] = std::move(shared);
    // libzip's default deflate level is zlib's slowest; 6 is the container writer's own choice.
    if (zip_set_file_compression(m_native->archive, static_cast<zip_uint64_t>(index),
                                 compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, compress ? kDeflateLevel : 0) != 0)
        throw CInvalidOperationException(Format(u"Unable to set the compression of zip entry '%s' in '%s': %S", name,
                                                m_path, zip_strerror(m_native->archive)),
                                         QV_THROW_SITE);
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
    m_native->pending.erase(found->first);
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
    m_native->DeflatePending();
    if (zip_close(archive) != 0) {
        const std::u16string why = FromUtf8(zip_strerror(archive));
        zip_discard(archive);
        m_native->archive = nullptr;
        throw CInvalidOperationException(Format(u"Unable to write zip archive '%s': %s", m_path, why), QV_THROW_SITE);
    }
    m_native->archive = nullptr;
}

} // namespace QVCore::IO::Compression
