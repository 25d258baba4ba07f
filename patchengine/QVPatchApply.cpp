// The patch engine: QVPATCH1 files whose entries carry one zstd frame of the new bytes,
// compressed with the old bytes as raw prefix.
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include "QVPatchApply.h"

#include "core/base/ByteReader.h"
#include "core/base/Handle.h"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'P', 'A', 'T', 'C', 'H', '1'};
constexpr size_t kFileHeaderBytes = 16;
constexpr size_t kEntryHeaderBytes = 40;
constexpr uint32_t kMethodZstdPrefix = 1;
constexpr uint32_t kWindowLogMax = 31;
constexpr size_t kChunk = 128 * 1024;

// XXH3-64, through libxxhash's dispatcher where there is one: it picks the widest vector unit
// of the processor, and the old file is hashed on every apply.
uint64_t HashOld(const void* data, size_t size)
{
#if defined(__x86_64__)
    return XXH3_64bits_dispatch(data, size);
#else
    return XXH3_64bits(data, size);
#endif
}

std::atomic<uint64_t> g_opened{0};
std::atomic<uint64_t> g_closed{0};

using DCtxPtr = QVCore::Handle<ZSTD_DCtx, ZSTD_freeDCtx>;
using CCtxPtr = QVCore::Handle<ZSTD_CCtx, ZSTD_freeCCtx>;

struct Channel;

struct ParsedEntry {
    Channel* owner = nullptr;
    QVPatchFileInfo oldInfo{};
    QVPatchFileInfo newInfo{};
    uint64_t oldSize = 0;
    uint64_t newSize = 0;
    uint64_t oldDigest = 0;
    uint64_t payloadOffset = 0;
    uint64_t payloadSize = 0;
    bool applied = false;
};

enum class State { Opened, FileStarted, EntryStarted, Finished };

struct Channel {
    State state = State::Opened;
    uint64_t patchLength = 0;
    uint64_t entryCount = 0;
    uint64_t nextEntry = 0;
    uint64_t nextOffset = kFileHeaderBytes;
    ParsedEntry* current = nullptr;
    DCtxPtr dctx;
};

// An error while an entry is applied: a result code and the two texts for the status callback.
struct Failure {
    int32_t code;
    std::string what;
    std::string detail;
};

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

std::u16string Widen(const std::string& text)
{
    // Engine texts are ASCII.
    return std::u16string(text.begin(), text.end());
}

int32_t Report(QVPatchStatusCallback status, const Failure& failure)
{
    if (status) {
        const std::u16string what = Widen(failure.what);
        const std::u16string detail = Widen(failure.detail);
        const char16_t* texts[2] = {what.c_str(), detail.c_str()};
        status(QVPATCH_STATUS_ERROR, texts);
    }
    return failure.code;
}

bool ValidStream(const QVPatchStream* s) noexcept
{
    return s && s->size == QVPATCH_STREAM_SIZE && s->kind == QVPATCH_STREAM_CALLBACKS;
}

// Reads exactly count bytes at offset; false when the stream cannot give them.
bool ReadAt(const QVPatchStream& s, uint64_t offset, void* target, size_t count)
{
    if (offset > s.length || count > s.length - offset)
        return false;
    if (count == 0)
        return true;
    if (s.memory) {
        std::memcpy(target, static_cast<const uint8_t*>(s.memory) + offset, count);
        return true;
    }
    if (!s.read || !s.seek)
        return false;
    uint64_t position = ~0ull;
    if (s.seek(s.context, offset, 0, &position) != 0 || position != offset)
        return false;
    auto* out = static_cast<uint8_t*>(target);
    while (count > 0) {
        const uint32_t part = static_cast<uint32_t>(std::min<size_t>(count, 1u << 30));
        uint32_t got = 0;
        if (s.read(s.context, out, part, &got) != 0 || got != part)
            return false;
        out += part;
        count -= part;
    }
    return true;
}

bool WriteAt(const QVPatchStream& s, uint64_t offset, const void* source, size_t count)
{
    if (offset > s.length || count > s.length - offset)
        return false;
    if (count == 0)
        return true;
    if (s.memory) {
        std::memcpy(static_cast<uint8_t*>(s.memory) + offset, source, count);
        return true;
    }
    if (!s.write || !s.seek)
        return false;
    uint64_t position = ~0ull;
    if (s.seek(s.context, offset, 0, &position) != 0 || position != offset)
        return false;
    auto* in = static_cast<const uint8_t*>(source);
    while (count > 0) {
        const uint32_t part = static_cast<uint32_t>(std::min<size_t>(count, 1u << 30));
        uint32_t put = 0;
        if (s.write(s.context, in, part, &put) != 0 || put != part)
            return false;
        in += part;
        count -= part;
    }
    return true;
}

Failure ZstdFailure(size_t result)
{
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_dstSize_tooSmall:
        return {QVPATCH_E_NEW_SIZE, "Payload produces more bytes than the new file size", ZSTD_getErrorName(result)};
    case ZSTD_error_checksum_wrong:
        return {QVPATCH_E_CORRUPT, "Payload content checksum does not match", ZSTD_getErrorName(result)};
    case ZSTD_error_frameParameter_windowTooLarge:
        return {QVPATCH_E_LIMIT, "Payload frame window exceeds 2^31 bytes", ZSTD_getErrorName(result)};
    case ZSTD_error_memory_allocation:
        return {QVPATCH_E_NO_MEMORY, "Out of memory while decoding the payload", ZSTD_getErrorName(result)};
    default:
        return {QVPATCH_E_CORRUPT, "Payload does not decode", ZSTD_getErrorName(result)};
    }
}

// The frame header must promise a checksum and exactly the entry's new size.
bool CheckFrameHeader(const uint8_t* data, size_t size, uint64_t newSize, Failure& failure)
{
    ZSTD_frameHeader header{};
    const size_t r = ZSTD_getFrameHeader(&header, data, size);
    if (ZSTD_isError(r) || r != 0 || header.frameType != ZSTD_frame) {
        failure = {QVPATCH_E_CORRUPT, "Payload is not a zstd frame",
                   ZSTD_isError(r) ? ZSTD_getErrorName(r) : "frame header incomplete or skippable"};
        return false;
    }
    if (!header.checksumFlag) {
        failure = {QVPATCH_E_CORRUPT, "Payload frame has no content checksum", "the frame must carry one"};
        return false;
    }
    if (header.frameContentSize != newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Payload frame size does not match the new file size",
                   header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                       ? Printf("frame size unknown, entry %llu", static_cast<unsigned long long>(newSize))
                       : Printf("frame %llu, entry %llu", static_cast<unsigned long long>(header.frameContentSize),
                                static_cast<unsigned long long>(newSize))};
        return false;
    }
    return true;
}

// Decodes the whole payload in place: patch and new file are both in memory.
bool DecodeInPlace(ZSTD_DCtx* dctx, const uint8_t* payload, size_t payloadSize, const ParsedEntry& e,
                   const QVPatchStream& newFile, Failure& failure)
{
    if (!CheckFrameHeader(payload, payloadSize, e.newSize, failure))
        return false;
    const size_t frameSize = ZSTD_findFrameCompressedSize(payload, payloadSize);
    if (ZSTD_isError(frameSize)) {
        failure = {QVPATCH_E_CORRUPT, "Payload ends inside its frame", ZSTD_getErrorName(frameSize)};
        return false;
    }
    if (frameSize != payloadSize) {
        failure = {QVPATCH_E_CORRUPT, "Payload has bytes after its frame",
                   Printf("frame %zu of %zu bytes", frameSize, payloadSize)};
        return false;
    }
    const size_t r = ZSTD_decompressDCtx(dctx, newFile.memory, static_cast<size_t>(e.newSize), payload, payloadSize);
    if (ZSTD_isError(r)) {
        failure = ZstdFailure(r);
        return false;
    }
    if (r != e.newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Payload does not produce the new file size",
                   Printf("produced %zu, expected %llu", r, static_cast<unsigned long long>(e.newSize))};
        return false;
    }
    return true;
}

// Decodes chunk by chunk through the stream callbacks; the output is written as it is decoded.
bool DecodeStreaming(ZSTD_DCtx* dctx, const QVPatchStream& patch, const ParsedEntry& e, const QVPatchStream& newFile,
                     Failure& failure)
{
    const Failure truncated{QVPATCH_E_TRUNCATED, "Patch is truncated", "the payload cannot be read"};
    const Failure writeFailed{QVPATCH_E_STREAM, "Writing the new file failed", "the new stream refused the bytes"};
    std::vector<uint8_t> inBuf(static_cast<size_t>(std::min<uint64_t>(e.payloadSize, kChunk)));
    std::vector<uint8_t> outBuf(ZSTD_DStreamOutSize());
    uint64_t readSoFar = 0;
    uint64_t written = 0;
    ZSTD_inBuffer in{inBuf.data(), 0, 0};
    bool frameDone = false;
    while (!frameDone) {
        if (in.pos == in.size && readSoFar < e.payloadSize) {
            const size_t part = static_cast<size_t>(std::min<uint64_t>(e.payloadSize - readSoFar, inBuf.size()));
            if (!ReadAt(patch, e.payloadOffset + readSoFar, inBuf.data(), part)) {
                failure = truncated;
                return false;
            }
            if (readSoFar == 0 && !CheckFrameHeader(inBuf.data(), part, e.newSize, failure))
                return false;
            readSoFar += part;
            in = {inBuf.data(), part, 0};
        }
        ZSTD_outBuffer out{outBuf.data(), outBuf.size(), 0};
        const size_t r = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(r)) {
            failure = ZstdFailure(r);
            return false;
        }
        if (out.pos > 0) {
            if (out.pos > e.newSize - written) {
                failure = {QVPATCH_E_NEW_SIZE, "Payload produces more bytes than the new file size",
                           Printf("more than %llu", static_cast<unsigned long long>(e.newSize))};
                return false;
            }
            if (!WriteAt(newFile, written, outBuf.data(), out.pos)) {
                failure = writeFailed;
                return false;
            }
            written += out.pos;
        }
        frameDone = r == 0;
        if (!frameDone && in.pos == in.size && readSoFar == e.payloadSize && out.pos < out.size) {
            failure = {QVPATCH_E_CORRUPT, "Payload ends inside its frame", "more input expected"};
            return false;
        }
    }
    if (in.pos != in.size || readSoFar != e.payloadSize) {
        failure = {QVPATCH_E_CORRUPT, "Payload has bytes after its frame", "one frame expected"};
        return false;
    }
    if (written != e.newSize) {
        failure = {QVPATCH_E_NEW_SIZE, "Payload does not produce the new file size",
                   Printf("produced %llu, expected %llu", static_cast<unsigned long long>(written),
                          static_cast<unsigned long long>(e.newSize))};
        return false;
    }
    return true;
}

bool ApplyEntry(Channel& channel, const QVPatchStream& patch, ParsedEntry& e, const QVPatchStream& oldFile,
                const QVPatchStream& newFile, Failure& failure)
{
    if (oldFile.length != e.oldSize) {
        failure = {QVPATCH_E_OLD_MISMATCH, "Old file size does not match the patch",
                   Printf("expected %llu bytes, found %llu", static_cast<unsigned long long>(e.oldSize),
                          static_cast<unsigned long long>(oldFile.length))};
        return false;
    }
    if (newFile.length != e.newSize) {
        failure = {QVPATCH_E_ARGUMENT, "New stream length does not match the new file size",
                   Printf("expected %llu bytes, found %llu", static_cast<unsigned long long>(e.newSize),
                          static_cast<unsigned long long>(newFile.length))};
        return false;
    }
    // The old bytes must be contiguous for zstd; a stream not in memory is read once.
    std::vector<uint8_t> oldCopy;
    const uint8_t* oldBytes = static_cast<const uint8_t*>(oldFile.memory);
    if (!oldBytes) {
        oldCopy.resize(static_cast<size_t>(e.oldSize));
        if (!ReadAt(oldFile, 0, oldCopy.data(), oldCopy.size())) {
            failure = {QVPATCH_E_STREAM, "Reading the old file failed", "the old stream gave fewer bytes"};
            return false;
        }
        oldBytes = oldCopy.data();
    }
    const uint64_t digest = HashOld(oldBytes, static_cast<size_t>(e.oldSize));
    if (digest != e.oldDigest) {
        failure = {QVPATCH_E_OLD_MISMATCH, "Old file digest does not match the patch",
                   Printf("expected XXH3 %016llx, found %016llx", static_cast<unsigned long long>(e.oldDigest),
                          static_cast<unsigned long long>(digest))};
        return false;
    }

    if (!channel.dctx) {
        channel.dctx.reset(ZSTD_createDCtx());
        if (!channel.dctx) {
            failure = {QVPATCH_E_NO_MEMORY, "Out of memory", "no decoder"};
            return false;
        }
    }
    ZSTD_DCtx* dctx = channel.dctx.get();
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
    size_t r = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kWindowLogMax);
    if (!ZSTD_isError(r) && e.oldSize > 0)
        r = ZSTD_DCtx_refPrefix(dctx, oldBytes, static_cast<size_t>(e.oldSize));
    if (ZSTD_isError(r)) {
        failure = {QVPATCH_E_INTERNAL, "Decoder set-up failed", ZSTD_getErrorName(r)};
        return false;
    }

    if (e.payloadOffset > patch.length || e.payloadSize > patch.length - e.payloadOffset) {
        failure = {QVPATCH_E_TRUNCATED, "Patch is truncated", "the payload passes the end of the patch"};
        return false;
    }
    if (patch.memory && newFile.memory) {
        const uint8_t* payload = static_cast<const uint8_t*>(patch.memory) + e.payloadOffset;
        return DecodeInPlace(dctx, payload, static_cast<size_t>(e.payloadSize), e, newFile, failure);
    }
    return DecodeStreaming(dctx, patch, e, newFile, failure);
}

template <typename F>
int32_t Guard(F&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QVPATCH_E_NO_MEMORY;
    } catch (...) {
        return QVPATCH_E_INTERNAL;
    }
}

Channel* AsChannel(QVPatchChannel handle) { return static_cast<Channel*>(handle); }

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

} // namespace

extern "C" {

QVPatchChannel ExaPatchApplyOpen(void)
{
    auto* channel = new (std::nothrow) Channel();
    if (channel)
        g_opened.fetch_add(1);
    return channel;
}

int32_t ExaPatchApplyClose(QVPatchChannel handle)
{
    Channel* channel = AsChannel(handle);
    if (!channel)
        return QVPATCH_E_ARGUMENT;
    // An entry not yet freed stays with its record; it only forgets the channel.
    if (channel->current)
        channel->current->owner = nullptr;
    delete channel;
    g_closed.fetch_add(1);
    return QVPATCH_OK;
}

int32_t ExaPatchApplyStartFile(QVPatchChannel handle, QVPatchStream* patch, QVPatchFileHeader* header, uint32_t,
                               uint32_t, QVPatchStatusCallback, void*)
{
    return Guard([&]() -> int32_t {
        Channel* channel = AsChannel(handle);
        if (!channel || !ValidStream(patch) || !header)
            return QVPATCH_E_ARGUMENT;
        if (channel->state != State::Opened)
            return QVPATCH_E_STATE;
        uint8_t bytes[kFileHeaderBytes];
        if (!ReadAt(*patch, 0, bytes, sizeof(bytes)))
            return QVPATCH_E_TRUNCATED;
        QVCore::CByteReader reader(bytes, sizeof(bytes));
        std::span<const uint8_t> magic;
        uint32_t unsafeCount = 0;
        uint32_t reserved = 0;
        if (!reader.ReadBytes(sizeof(kMagic), magic) || !reader.Read(unsafeCount) || !reader.Read(reserved))
            return QVPATCH_E_TRUNCATED;
        if (std::memcmp(magic.data(), kMagic, sizeof(kMagic)) != 0 || reserved != 0)
            return QVPATCH_E_FORMAT;
        std::memset(header, 0, sizeof(*header));
        header->size = QVPATCH_FILE_HEADER_SIZE;
        header->version = 1;
        header->entryCount = unsafeCount;
        channel->patchLength = patch->length;
        channel->entryCount = unsafeCount;
        channel->state = State::FileStarted;
        return QVPATCH_OK;
    });
}

int32_t ExaPatchApplyStartEntry(QVPatchChannel handle, QVPatchStream* patch, QVPatchFileHeader* header,
                                QVPatchEntry* entry, QVPatchStatusCallback, void*)
{
    return Guard([&]() -> int32_t {
        Channel* channel = AsChannel(handle);
        if (!channel || !ValidStream(patch) || !header || !entry)
            return QVPATCH_E_ARGUMENT;
        if (channel->state != State::FileStarted || channel->current || channel->nextEntry >= channel->entryCount)
            return QVPATCH_E_STATE;
        uint8_t bytes[kEntryHeaderBytes];
        if (!ReadAt(*patch, channel->nextOffset, bytes, sizeof(bytes)))
            return QVPATCH_E_TRUNCATED;
        QVCore::CByteReader reader(bytes, sizeof(bytes));
        uint64_t unsafeOldSize = 0, unsafeNewSize = 0, digest = 0, unsafePayloadSize = 0;
        uint32_t method = 0, reserved = 0;
        if (!reader.Read(unsafeOldSize) || !reader.Read(unsafeNewSize) || !reader.Read(digest) ||
            !reader.Read(method) || !reader.Read(reserved) || !reader.Read(unsafePayloadSize))
            return QVPATCH_E_TRUNCATED;
        if (method != kMethodZstdPrefix)
            return QVPATCH_E_METHOD;
        if (reserved != 0)
            return QVPATCH_E_FORMAT;
        if (unsafeOldSize > QVPATCH_MAX_FILE_SIZE || unsafeNewSize > QVPATCH_MAX_FILE_SIZE)
            return QVPATCH_E_LIMIT;
        const uint64_t payloadOffset = channel->nextOffset + kEntryHeaderBytes;
        if (payloadOffset > patch->length || unsafePayloadSize > patch->length - payloadOffset)
            return QVPATCH_E_TRUNCATED;

        auto* parsed = new ParsedEntry();
        parsed->owner = channel;
        parsed->oldSize = unsafeOldSize;
        parsed->newSize = unsafeNewSize;
        parsed->oldDigest = digest;
        parsed->payloadOffset = payloadOffset;
        parsed->payloadSize = unsafePayloadSize;
        parsed->oldInfo.size = sizeof(QVPatchFileInfo);
        parsed->oldInfo.digest = digest;
        parsed->oldInfo.fileSize = unsafeOldSize;
        parsed->newInfo.size = sizeof(QVPatchFileInfo);
        parsed->newInfo.fileSize = unsafeNewSize;

        std::memset(entry, 0, sizeof(*entry));
        entry->size = QVPATCH_ENTRY_SIZE;
        entry->oldFileCount = 1;
        entry->newFileCount = 1;
        entry->parsed = parsed;
        entry->oldFiles = &parsed->oldInfo;
        entry->newFiles = &parsed->newInfo;
        channel->current = parsed;
        channel->state = State::EntryStarted;
        return QVPATCH_OK;
    });
}

int32_t ExaPatchApplyDoEntryRaw(QVPatchChannel handle, QVPatchStream* patch, QVPatchFileHeader* header,
                                QVPatchEntry* entry, QVPatchStream* oldFile, QVPatchStream* newFile,
                                QVPatchStatusCallback status, void*)
{
    return Guard([&]() -> int32_t {
        Channel* channel = AsChannel(handle);
        if (!channel || !ValidStream(patch) || !header || !entry || !ValidStream(oldFile) || !ValidStream(newFile))
            return QVPATCH_E_ARGUMENT;
        auto* parsed = static_cast<ParsedEntry*>(entry->parsed);
        if (channel->state != State::EntryStarted || !parsed || parsed != channel->current || parsed->applied)
            return QVPATCH_E_STATE;
        Failure failure{};
        if (!ApplyEntry(*channel, *patch, *parsed, *oldFile, *newFile, failure))
            return Report(status, failure);
        parsed->applied = true;
        return QVPATCH_OK;
    });
}

int32_t ExaPatchApplyFinishEntry(QVPatchChannel handle, QVPatchStream* patch, QVPatchFileHeader* header,
                                 QVPatchEntry* entry, QVPatchStatusCallback, void*, uint32_t)
{
    Channel* channel = AsChannel(handle);
    if (!channel || !ValidStream(patch) || !header || !entry)
        return QVPATCH_E_ARGUMENT;
    auto* parsed = static_cast<ParsedEntry*>(entry->parsed);
    if (channel->state != State::EntryStarted || !parsed || parsed != channel->current || !parsed->applied)
        return QVPATCH_E_STATE;
    channel->nextOffset = parsed->payloadOffset + parsed->payloadSize;
    channel->nextEntry += 1;
    channel->current = nullptr;
    parsed->owner = nullptr;
    channel->state = State::FileStarted;
    return QVPATCH_OK;
}

int32_t ExaPatchApplyFreeParsedEntry(QVPatchEntry* entry)
{
    if (!entry)
        return QVPATCH_E_ARGUMENT;
    auto* parsed = static_cast<ParsedEntry*>(entry->parsed);
    if (parsed) {
        // An entry abandoned before FinishEntry leaves its channel ready for FinishFile.
        if (parsed->owner && parsed->owner->current == parsed) {
            parsed->owner->current = nullptr;
            parsed->owner->state = State::FileStarted;
        }
        delete parsed;
    }
    entry->parsed = nullptr;
    entry->oldFiles = nullptr;
    entry->newFiles = nullptr;
    entry->oldFileCount = 0;
    entry->newFileCount = 0;
    return QVPATCH_OK;
}

int32_t ExaPatchApplyFinishFile(QVPatchChannel handle, QVPatchFileHeader* header, uint32_t, QVPatchStatusCallback,
                                void*)
{
    Channel* channel = AsChannel(handle);
    if (!channel || !header)
        return QVPATCH_E_ARGUMENT;
    if (channel->state != State::FileStarted || channel->current)
        return QVPATCH_E_STATE;
    // Once every entry is applied, nothing may follow the last one.
    if (channel->nextEntry == channel->entryCount && channel->nextOffset != channel->patchLength)
        return QVPATCH_E_FORMAT;
    channel->state = State::Finished;
    return QVPATCH_OK;
}

int32_t QVPatchCreate(const void* oldData, uint64_t oldSize, const void* newData, uint64_t newSize,
                      const QVPatchCreateOptions* options, void** patch, uint64_t* patchSize)
{
    return Guard([&]() -> int32_t {
        if (!patch || !patchSize || (oldSize > 0 && !oldData) || (newSize > 0 && !newData))
            return QVPATCH_E_ARGUMENT;
        if (options && options->size < sizeof(QVPatchCreateOptions))
            return QVPATCH_E_ARGUMENT;
        int level = options && options->level != 0 ? options->level : QVPATCH_DEFAULT_LEVEL;
        if (level < 1 || level > ZSTD_maxCLevel())
            return QVPATCH_E_ARGUMENT;
        if (oldSize > QVPATCH_MAX_FILE_SIZE || newSize > QVPATCH_MAX_FILE_SIZE)
            return QVPATCH_E_LIMIT;

        CCtxPtr cctx(ZSTD_createCCtx());
        if (!cctx)
            return QVPATCH_E_NO_MEMORY;
        // The window spans old and new bytes so that every part of the old file can be matched;
        // long-distance matching finds those far matches. One thread: workers split the input
        // and lose matches across their jobs.
        unsigned windowLog = ZSTD_WINDOWLOG_MIN;
        while (windowLog < kWindowLogMax && (1ull << windowLog) < oldSize + newSize)
            ++windowLog;
        const std::pair<ZSTD_cParameter, int> settings[] = {
            {ZSTD_c_compressionLevel, level},
            {ZSTD_c_checksumFlag, 1},
            {ZSTD_c_contentSizeFlag, 1},
            {ZSTD_c_enableLongDistanceMatching, 1},
            {ZSTD_c_windowLog, static_cast<int>(windowLog)},
            {ZSTD_c_nbWorkers, 0},
        };
        for (const auto& [parameter, value] : settings) {
            if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), parameter, value)))
                return QVPATCH_E_INTERNAL;
        }
        if (oldSize > 0 && ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), oldData, static_cast<size_t>(oldSize))))
            return QVPATCH_E_INTERNAL;

        const size_t bound = ZSTD_compressBound(static_cast<size_t>(newSize));
        const size_t headers = kFileHeaderBytes + kEntryHeaderBytes;
        auto* out = static_cast<uint8_t*>(std::malloc(headers + bound));
        if (!out)
            return QVPATCH_E_NO_MEMORY;
        const size_t payload =
            ZSTD_compress2(cctx.get(), out + headers, bound, newData ? newData : out, static_cast<size_t>(newSize));
        if (ZSTD_isError(payload)) {
            std::free(out);
            return ZSTD_getErrorCode(payload) == ZSTD_error_memory_allocation ? QVPATCH_E_NO_MEMORY
                                                                               : QVPATCH_E_INTERNAL;
        }
        std::memcpy(out, kMagic, sizeof(kMagic));
        PutU32(out + 8, 1);
        PutU32(out + 12, 0);
        uint8_t* e = out + kFileHeaderBytes;
        PutU64(e + 0, oldSize);
        PutU64(e + 8, newSize);
        PutU64(e + 16, HashOld(oldData ? oldData : out, static_cast<size_t>(oldSize)));
        PutU32(e + 24, kMethodZstdPrefix);
        PutU32(e + 28, 0);
        PutU64(e + 32, payload);
        if (void* shrunk = std::realloc(out, headers + payload))
            out = static_cast<uint8_t*>(shrunk);
        *patch = out;
        *patchSize = headers + payload;
        return QVPATCH_OK;
    });
}

void QVPatchFree(void* patch) { std::free(patch); }

void QVPatchGetChannelCounts(uint64_t* opened, uint64_t* closed)
{
    if (opened)
        *opened = g_opened.load();
    if (closed)
        *closed = g_closed.load();
}

} // extern "C"
