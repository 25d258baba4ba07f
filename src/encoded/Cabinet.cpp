/*
 * Unpacks a cabinet held in memory through libmspack, whose file access is replaced by callbacks
 * over CFixedSizeMemoryStream. ExtractFromCabinet fills a MemorySystem with the callbacks and the
 * caller's cabinet, opens it under a fixed name and extracts its files in turn. Open gets back to
 * the MemorySystem from the library's pointer and makes a stream for the cabinet or for the
 * current output buffer; Read, Write, Seek, Tell and Close cast the library's handle back to that
 * stream. The output buffer is set just for the length of one extract call.
 */
#include "encoded/Cabinet.h"

#include "core/base/Handle.h"
#include "core/diag/LibraryTrace.h"

#include <mspack.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cab {

size_t CFixedSizeMemoryStream::Read(void* buffer, size_t count) noexcept
{
    // Cannot wrap: Seek clamps to the size, and Read and Write advance by no more than the bytes
    // left.
    const uint64_t left = m_size - m_position;
    const size_t n = count < left ? count : static_cast<size_t>(left);
    if (n)
        std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return n;
}

size_t CFixedSizeMemoryStream::Write(const void* buffer, size_t count) noexcept
{
    // The read-only constructor casts const away, so this flag is what keeps the caller's const
    // bytes from being written.
    if (!m_writable)
        return 0;
    const uint64_t left = m_size - m_position;
    const size_t n = count < left ? count : static_cast<size_t>(left);
    if (n)
        std::memcpy(m_data + m_position, buffer, n);
    m_position += n;
    return n;
}

uint64_t CFixedSizeMemoryStream::Seek(int64_t offset, int origin) noexcept
{
    int64_t base = 0;
    if (origin == 1)
        base = static_cast<int64_t>(m_position);
    else if (origin == 2)
        base = static_cast<int64_t>(m_size);
    int64_t target;
    // The overflow test comes first because target holds the wrapped sum when it fires. With size
    // 10, position 4 and offset -5 the target is -1, so the stream goes to 10, not to 0.
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || static_cast<uint64_t>(target) > m_size)
        target = static_cast<int64_t>(m_size);
    m_position = static_cast<uint64_t>(target);
    return m_position;
}

namespace {

constexpr const char* kCabinetName = "cabinet";
constexpr const char* kOutputName = "output";

// libmspack asks for "files" by name; the only names are these two, each served from memory.
struct MemorySystem {
    mspack_system sys; // first, so that the library's pointer to it is a pointer to this
    const std::vector<uint8_t>* cabinet = nullptr;
    // Null except while a file is being extracted, so that kOutputName cannot be opened at other
    // times.
    uint8_t* output = nullptr;
    size_t outputSize = 0;
};

CFixedSizeMemoryStream* Stream(mspack_file* file)
{
    return reinterpret_cast<CFixedSizeMemoryStream*>(file);
}

mspack_file* Open(mspack_system* self, const char* filename, int mode)
{
    auto* ms = reinterpret_cast<MemorySystem*>(self);
    if (!filename)
        return nullptr;
    const std::string_view name(filename);
    CFixedSizeMemoryStream* stream = nullptr;
    // Each open gets its own stream and position. The casts choose the read-only or the writable
    // constructor, and nothrow turns a failed allocation into the null that libmspack takes as a
    // failed open.
    if (name == kCabinetName && mode == MSPACK_SYS_OPEN_READ)
        stream = new (std::nothrow) CFixedSizeMemoryStream(static_cast<const void*>(ms->cabinet->data()), ms->cabinet->size());
    else if (name == kOutputName && mode == MSPACK_SYS_OPEN_WRITE && ms->output)
        stream = new (std::nothrow) CFixedSizeMemoryStream(static_cast<void*>(ms->output), ms->outputSize);
    return reinterpret_cast<mspack_file*>(stream);
}

void Close(mspack_file* file)
{
    delete Stream(file);
}

int Read(mspack_file* file, void* buffer, int bytes)
{
    if (bytes < 0)
        return -1;
    return static_cast<int>(Stream(file)->Read(buffer, static_cast<size_t>(bytes)));
}

int Write(mspack_file* file, void* buffer, int bytes)
{
    if (bytes < 0)
        return -1;
    // A full buffer gives a count below bytes, which libmspack treats as a write error, so data
    // beyond the announced length ends the extraction.
    return static_cast<int>(Stream(file)->Write(buffer, static_cast<size_t>(bytes)));
}

int Seek(mspack_file* file, off_t offset, int mode)
{
    CFixedSizeMemoryStream* s = Stream(file);
    int origin;
    int64_t base;
    switch (mode) {
    case MSPACK_SYS_SEEK_START:
        origin = 0;
        base = 0;
        break;
    case MSPACK_SYS_SEEK_CUR:
        origin = 1;
        base = static_cast<int64_t>(s->GetPosition());
        break;
    case MSPACK_SYS_SEEK_END:
        origin = 2;
        base = static_cast<int64_t>(s->GetSize());
        break;
    default:
        return -1;
    }
    // The stream clamps a seek outside the buffer to its end; the library is told of the failure.
    int64_t target;
    // With size 100 and position 90, a seek of +20 from the current position aims at 110: the
    // stream moves to 100 and the result is -1.
    const bool outside = __builtin_add_overflow(base, static_cast<int64_t>(offset), &target) || target < 0 ||
                         static_cast<uint64_t>(target) > s->GetSize();
    s->Seek(static_cast<int64_t>(offset), origin);
    return outside ? -1 : 0;
}

off_t Tell(mspack_file* file)
{
    return static_cast<off_t>(Stream(file)->GetPosition());
}

void Message(mspack_file*, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    QV_TRACE(QVTrace::Core(), QVCore::Diagnostics::TraceEventType::Verbose, u"Cabinet: %S", text);
}

void* Alloc(mspack_system*, size_t bytes)
{
    return std::malloc(bytes);
}

void Free(void* p)
{
    std::free(p);
}

void Copy(void* src, void* dest, size_t bytes)
{
    std::memmove(dest, src, bytes);
}

using DecompressorPtr = QVCore::Handle<mscab_decompressor, mspack_destroy_cab_decompressor>;

} // namespace

size_t ExtractFromCabinet(const std::vector<uint8_t>& cabinet, std::vector<uint8_t>& output, uint64_t maxBytes)
{
    MemorySystem ms{};
    ms.sys.open = Open;
    ms.sys.close = Close;
    ms.sys.read = Read;
    ms.sys.write = Write;
    ms.sys.seek = Seek;
    ms.sys.tell = Tell;
    ms.sys.message = Message;
    ms.sys.alloc = Alloc;
    ms.sys.free = Free;
    ms.sys.copy = Copy;
    ms.sys.null_ptr = nullptr;
    ms.cabinet = &cabinet;

    // ms is declared before the decompressor, so the callbacks outlive it.
    DecompressorPtr decompressor(mspack_create_cab_decompressor(&ms.sys));
    if (!decompressor)
        return 0;
    mscabd_cabinet* cab = decompressor->open(decompressor.get(), const_cast<char*>(kCabinetName));
    if (!cab)
        return 0;
    struct CabinetCloser {
        // The closer is declared after the decompressor and so destroyed before it: every return
        // from here on closes the cabinet while its decompressor still exists.
        mscab_decompressor* d;
        mscabd_cabinet* c;
        ~CabinetCloser() { d->close(d, c); }
    } closer{decompressor.get(), cab};

    std::vector<uint8_t> extracted;
    uint64_t total = 0;
    for (mscabd_file* file = cab->files; file; file = file->next) {
        const auto length = static_cast<uint64_t>(static_cast<unsigned int>(file->length));
        // Lengths are summed in 64 bits and checked before the buffer is sized. With maxBytes 100
        // and files of 60 and 50, the first is extracted, then the sum of 110 ends in 0.
        total += length;
        if (total > maxBytes) {
            QV_TRACE(QVTrace::Core(), QVCore::Diagnostics::TraceEventType::Error,
                     u"Cabinet files announce more than %I64u bytes", maxBytes);
            return 0;
        }
        extracted.assign(static_cast<size_t>(length), 0);
        ms.output = extracted.data();
        ms.outputSize = extracted.size();
        const int rc = decompressor->extract(decompressor.get(), file, const_cast<char*>(kOutputName));
        ms.output = nullptr;
        if (rc != MSPACK_ERR_OK)
            return 0;
    }
    if (extracted.empty())
        return 0;
    output = std::move(extracted);
    return output.size();
}

} // namespace cab
