/*
 * Low-level helpers for the patch engine: building and reporting error texts, XXH3 hashing,
 * bounded reads and writes on a caller's stream, and coding the patch file's headers. ReadAt and
 * WriteAt share one transfer routine, so both keep the same bounds and failure rules. OneEntryFile
 * lays out the entry fields in the order in which ParseEntryHeader reads them, so a change to one
 * needs the same change in the other.
 */
#include "Format.h"

#include "core/base/ByteReader.h"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

namespace QVPatchEngine {

// Text beyond 255 characters is cut, because vsnprintf stops at the buffer's size and still
// terminates it.
std::string Printf(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// Hands back the failure's code, so a caller can report and return in one statement. The two
// strings live only until the callback returns.
int32_t Report(QVPatchStatusCallback status, const Failure& failure)
{
    if (status) {
        // Engine texts are ASCII.
        const std::u16string what(failure.what.begin(), failure.what.end());
        const std::u16string detail(failure.detail.begin(), failure.detail.end());
        const char16_t* texts[2] = {what.c_str(), detail.c_str()};
        status(QVPATCH_STATUS_ERROR, texts);
    }
    return failure.code;
}

// The dispatch variant picks the vector code for the running CPU; both branches give the same
// value for the same bytes.
uint64_t Hash(const void* data, size_t size)
{
#if defined(__x86_64__)
    return XXH3_64bits_dispatch(data, size);
#else
    return XXH3_64bits(data, size);
#endif
}

// Throwing here means the other members never meet a null state. A new state must be reset before
// its first update.
StreamingHash::StreamingHash() : m_state(XXH3_createState())
{
    if (!m_state)
        throw std::bad_alloc();
    XXH3_64bits_reset(static_cast<XXH3_state_t*>(m_state));
}

StreamingHash::~StreamingHash() { XXH3_freeState(static_cast<XXH3_state_t*>(m_state)); }

void StreamingHash::Update(const void* data, size_t size)
{
#if defined(__x86_64__)
    XXH3_64bits_update_dispatch(static_cast<XXH3_state_t*>(m_state), data, size);
#else
    XXH3_64bits_update(static_cast<XXH3_state_t*>(m_state), data, size);
#endif
}

// Taking the digest leaves the state unchanged, so more data may follow.
uint64_t StreamingHash::Digest() const { return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(m_state)); }

// Checks only the record's size and kind; Transfer checks the callback it needs when it needs it.
bool ValidStream(const QVPatchStream* s) noexcept
{
    return s && s->size == QVPATCH_STREAM_SIZE && s->kind == QVPATCH_STREAM_CALLBACKS;
}

namespace {

// Moves count bytes between the stream at offset and data: in place when the stream is in
// memory, else through its seek and read (or write) callbacks, at most 1 GiB a call.
template <bool kWrite>
bool Transfer(const QVPatchStream& s, uint64_t offset, std::conditional_t<kWrite, const uint8_t*, uint8_t*> data,
              size_t count)
{
    // Subtracting avoids the overflow that offset + count could have: with length 100 and offset
    // 90, a count of 20 exceeds the remaining 10 and is refused.
    if (offset > s.length || count > s.length - offset)
        return false;
    if (count == 0)
        return true;
    if (s.memory) {
        uint8_t* at = static_cast<uint8_t*>(s.memory) + offset;
        if constexpr (kWrite)
            std::memcpy(at, data, count);
        else
            std::memcpy(data, at, count);
        return true;
    }
    if (!s.seek || (kWrite ? !s.write : !s.read))
        return false;
    // Starts at a value no valid offset has here, so a seek that reports success without setting
    // the position is refused.
    uint64_t position = ~0ull;
    if (s.seek(s.context, offset, 0, &position) != 0 || position != offset)
        return false;
    while (count > 0) {
        // The cap keeps each part within 32 bits: 2.5 GiB goes as 1, 1 and 0.5 GiB. There is one
        // seek, so the callbacks must advance the position themselves.
        const uint32_t part = static_cast<uint32_t>(std::min<size_t>(count, 1u << 30));
        uint32_t moved = 0;
        int32_t result = 0;
        if constexpr (kWrite)
            result = s.write(s.context, data, part, &moved);
        else
            result = s.read(s.context, data, part, &moved);
        // A short transfer counts as failure and is not retried; parts already moved stay moved.
        if (result != 0 || moved != part)
            return false;
        data += part;
        count -= part;
    }
    return true;
}

} // namespace

bool ReadAt(const QVPatchStream& s, uint64_t offset, void* target, size_t count)
{
    return Transfer<false>(s, offset, static_cast<uint8_t*>(target), count);
}

bool WriteAt(const QVPatchStream& s, uint64_t offset, const void* source, size_t count)
{
    return Transfer<true>(s, offset, static_cast<const uint8_t*>(source), count);
}

// Fills out only after every check has passed; on an error it is left untouched.
int32_t ParseEntryHeader(const uint8_t (&bytes)[kEntryHeaderBytes], EntryHeader& out)
{
    QVCore::CByteReader reader(bytes, sizeof(bytes));
    uint64_t unsafeOldSize = 0, unsafeNewSize = 0, digest = 0, unsafePayloadSize = 0;
    uint32_t method = 0, reserved = 0;
    if (!reader.Read(unsafeOldSize) || !reader.Read(unsafeNewSize) || !reader.Read(digest) || !reader.Read(method) ||
        !reader.Read(reserved) || !reader.Read(unsafePayloadSize))
        return QVPATCH_E_TRUNCATED;
    if (method != kMethodZstdPrefix && method != kMethodSuffixDiff)
        return QVPATCH_E_METHOD;
    if (reserved != 0)
        return QVPATCH_E_FORMAT;
    if (unsafeOldSize > QVPATCH_MAX_FILE_SIZE || unsafeNewSize > QVPATCH_MAX_FILE_SIZE)
        return QVPATCH_E_LIMIT;
    out = {unsafeOldSize, unsafeNewSize, digest, method, unsafePayloadSize};
    return QVPATCH_OK;
}

std::vector<uint8_t> OneEntryFile(const EntryHeader& entry, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> file(kFileHeaderBytes + kEntryHeaderBytes + payload.size());
    uint8_t* p = file.data();
    std::memcpy(p, kMagic, sizeof(kMagic));
    PutU32(p + 8, 1);
    PutU32(p + 12, 0);
    uint8_t* e = p + kFileHeaderBytes;
    PutU64(e + 0, entry.oldSize);
    PutU64(e + 8, entry.newSize);
    PutU64(e + 16, entry.oldDigest);
    PutU32(e + 24, entry.method);
    PutU32(e + 28, 0);
    // The length comes from the payload itself, not from entry.payloadSize, so the field matches
    // the bytes that follow.
    PutU64(e + 32, payload.size());
    if (!payload.empty())
        std::memcpy(e + kEntryHeaderBytes, payload.data(), payload.size());
    return file;
}

// Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetU64(const uint8_t* p)
{
    uint64_t v = 0;
    // Each byte is widened before the shift, since shifting a promoted int by 32 or more would be
    // undefined.
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

} // namespace QVPatchEngine
