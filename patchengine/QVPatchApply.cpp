// The engine's exported calls: a channel per patch file, driven through StartFile, then per
// entry StartEntry, DoEntryRaw, FinishEntry and FreeParsedEntry, then FinishFile; and patch
// creation. The file format is in Format.cpp, each method in a file of its own.
#include "QVPatchApply.h"

#include "Beside.h"
#include "Create.h"
#include "Format.h"
#include "MethodSuffixDiff.h"
#include "MethodZstdPrefix.h"

#include "core/base/ByteReader.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <thread>
#include <vector>

using namespace QVPatchEngine;

namespace {

// Two separate atomics for the whole process: a caller that loads both while channels open or
// close can see a pair that never held at one instant.
std::atomic<uint64_t> g_opened{0};
std::atomic<uint64_t> g_closed{0};

// Declared ahead because ParsedEntry and Channel point to each other.
struct Channel;

// StartEntry allocates this record and FreeParsedEntry deletes it, not the channel. The caller's
// entry points at oldInfo and newInfo inside it, so those pointers live only as long as the record
// does.
struct ParsedEntry {
    // Null once the entry is finished or its channel closed; FreeParsedEntry then leaves the
    // channel alone.
    Channel* owner = nullptr;
    QVPatchFileInfo oldInfo{};
    QVPatchFileInfo newInfo{};
    EntryHeader header;
    uint64_t payloadOffset = 0;
    // Set only after a successful DoEntryRaw. It bars a second apply, and FinishEntry insists on
    // it.
    bool applied = false;
};

// The order is Opened, FileStarted, then EntryStarted and back to FileStarted for each entry, and
// Finished at the end. No call leads out of Finished, so a channel serves one patch file.
enum class State { Opened, FileStarted, EntryStarted, Finished };

struct Channel {
    State state = State::Opened;
    // Remembered from StartFile because FinishFile is given no patch stream to measure.
    uint64_t patchLength = 0;
    uint64_t entryCount = 0;
    uint64_t nextEntry = 0;
    // Where the next entry header begins. Only FinishEntry moves it, so an abandoned entry is read
    // again by the next StartEntry.
    uint64_t nextOffset = kFileHeaderBytes;
    // Not owned: closing the channel leaves the record for FreeParsedEntry.
    ParsedEntry* current = nullptr;
    DCtxPtr prefixDecoder; // method 1's decoder, kept from entry to entry
};

// The old bytes' digest. A large old file is hashed on a thread of its own while the payload is
// decoded: both read it from memory, and the two together take little more than the decoding.
// The new bytes made meanwhile count for nothing until the digest matches.
class OldDigest {
public:
    // The hashing thread writes through this and reads the caller's bytes, so the object may not
    // be copied or moved, and the bytes must outlive it.
    OldDigest(const uint8_t* bytes, size_t size)
    {
        auto hash = [this, bytes, size] { m_digest = Hash(bytes, size); };
        // A file of 1,048,575 bytes is hashed here and now; one byte more and it goes to the
        // thread.
        if (size >= kHashBesideFrom)
            m_thread = Beside(hash);
        else
            hash();
    }
    // Destroying a joinable std::thread ends the process, so every early return and exception in
    // ApplyEntry relies on this join.
    ~OldDigest()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    OldDigest(const OldDigest&) = delete;
    OldDigest& operator=(const OldDigest&) = delete;

    // The join also makes the thread's write to m_digest visible here. Later calls find nothing to
    // join and return the same value.
    uint64_t Get()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_digest;
    }

private:
    static constexpr size_t kHashBesideFrom = 1 << 20;
    uint64_t m_digest = 0;
    std::thread m_thread;
};

// Returns false with failure filled in. The new stream may already hold decoded bytes by then, so
// its contents count only when the result is true.
bool ApplyEntry(Channel& channel, const QVPatchStream& patch, const ParsedEntry& parsed, const QVPatchStream& oldFile,
                const QVPatchStream& newFile, Failure& failure)
{
    const EntryHeader& e = parsed.header;
    // Sizes are compared before anything is read or allocated, which also ties the copy below to
    // the stream's own length.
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
    // Both methods need the old bytes contiguous; a stream not in memory is read once.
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
    // Declared after oldCopy, so it is destroyed first: the thread has stopped reading before the
    // copy is freed.
    OldDigest digest(oldBytes, static_cast<size_t>(e.oldSize));
    // Other old bytes explain any failure of the payload: that failure is the one reported.
    const auto otherOld = [&] {
        // Waits for the hash, and on a mismatch overwrites whatever failure was set before.
        const uint64_t found = digest.Get();
        if (found == e.oldDigest)
            return false;
        failure = {QVPATCH_E_OLD_MISMATCH, "Old file digest does not match the patch",
                   Printf("expected XXH3 %016llx, found %016llx", static_cast<unsigned long long>(e.oldDigest),
                          static_cast<unsigned long long>(found))};
        return true;
    };
    // Written as a subtraction because the sum can wrap: offset 56 plus a payload size of 2^64-1
    // gives 55 and would pass. StartEntry makes the same test, but this call receives its own
    // patch stream, which may differ in length.
    if (parsed.payloadOffset > patch.length || e.payloadSize > patch.length - parsed.payloadOffset) {
        if (!otherOld())
            failure = {QVPATCH_E_TRUNCATED, "Patch is truncated", "the payload passes the end of the patch"};
        return false;
    }
    const EntryStreams streams{patch, parsed.payloadOffset, e, oldBytes, newFile};
    // The decoder is passed by reference, so one that ApplyZstdPrefix sets up stays in the channel
    // for the next entry.
    const bool applied = e.method == kMethodSuffixDiff ? ApplySuffixDiff(streams, failure)
                                                       : ApplyZstdPrefix(channel.prefixDecoder, streams, failure);
    // Asked even when the payload decoded well, since a good decode against other old bytes must
    // not count as success.
    if (otherOld())
        return false;
    return applied;
}

// Turns exceptions into result codes, since none may cross the C boundary. Being noexcept, it
// would end the process if one still got out.
template <typename F>
int32_t Guard(F&& body) noexcept
{
    try {
        return body();
    } catch (const CreateError& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return QVPATCH_E_NO_MEMORY;
    } catch (...) {
        return QVPATCH_E_INTERNAL;
    }
}

// The cast checks nothing; each caller tests the result for null before using it.
Channel* AsChannel(QVPatchChannel handle) { return static_cast<Channel*>(handle); }

} // namespace

extern "C" {

// Returns null when memory runs out, and such an attempt is not counted as opened.
QVPatchChannel ExaPatchApplyOpen(void)
{
    auto* channel = new (std::nothrow) Channel();
    if (channel)
        g_opened.fetch_add(1);
    return channel;
}

// Allowed in any state, even in the middle of an entry.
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

// The channel changes only after every check has passed, so a refused file leaves it in Opened and
// StartFile may be called again.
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
        // Taken as the file states it. Nothing is allocated by it here; it only bounds how many
        // times StartEntry may be called.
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
        // One entry at a time, and no more than the header promised; a file of zero entries
        // refuses the very first call.
        if (channel->state != State::FileStarted || channel->current || channel->nextEntry >= channel->entryCount)
            return QVPATCH_E_STATE;
        uint8_t bytes[kEntryHeaderBytes];
        if (!ReadAt(*patch, channel->nextOffset, bytes, sizeof(bytes)))
            return QVPATCH_E_TRUNCATED;
        EntryHeader parsedHeader;
        if (const int32_t code = ParseEntryHeader(bytes, parsedHeader); code != QVPATCH_OK)
            return code;
        const uint64_t payloadOffset = channel->nextOffset + kEntryHeaderBytes;
        if (payloadOffset > patch->length || parsedHeader.payloadSize > patch->length - payloadOffset)
            return QVPATCH_E_TRUNCATED;

        // Allocated after the last check that can refuse, and nothing below throws, so no path
        // loses the record.
        auto* parsed = new ParsedEntry();
        parsed->owner = channel;
        parsed->header = parsedHeader;
        parsed->payloadOffset = payloadOffset;
        parsed->oldInfo.size = sizeof(QVPatchFileInfo);
        // Only the old file's digest is filled in; newInfo keeps its zero from the initializer.
        parsed->oldInfo.digest = parsedHeader.oldDigest;
        parsed->oldInfo.fileSize = parsedHeader.oldSize;
        parsed->newInfo.size = sizeof(QVPatchFileInfo);
        parsed->newInfo.fileSize = parsedHeader.newSize;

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
        // The entry must be the one this channel started, so one from another channel is refused.
        if (channel->state != State::EntryStarted || !parsed || parsed != channel->current || parsed->applied)
            return QVPATCH_E_STATE;
        Failure failure{};
        // A failure leaves applied false and the state unchanged: the caller may try again with
        // other streams, or free the entry.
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
    // Cannot overflow, as StartEntry checked this sum against the patch length.
    channel->nextOffset = parsed->payloadOffset + parsed->header.payloadSize;
    channel->nextEntry += 1;
    channel->current = nullptr;
    // The record outlives this call, and the channel may be closed before it is freed; a pointer
    // left here would then dangle.
    parsed->owner = nullptr;
    channel->state = State::FileStarted;
    return QVPATCH_OK;
}

// Needs no channel, and a second call on the same entry finds parsed null and still returns OK.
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
    // These pointed into the record just deleted.
    entry->parsed = nullptr;
    entry->oldFiles = nullptr;
    entry->newFiles = nullptr;
    entry->oldFileCount = 0;
    entry->newFileCount = 0;
    return QVPATCH_OK;
}

// Entries may be left unapplied, and then the length is not checked. With one entry of a 100-byte
// payload, the patch must be exactly 16 + 40 + 100 = 156 bytes long.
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

// The two results are written only on success. A null input pointer is accepted when its size is
// zero.
int32_t QVPatchCreate(const void* oldData, uint64_t oldSize, const void* newData, uint64_t newSize,
                      const QVPatchCreateOptions* options, void** patch, uint64_t* patchSize)
{
    return Guard([&]() -> int32_t {
        if (!patch || !patchSize || (oldSize > 0 && !oldData) || (newSize > 0 && !newData))
            return QVPATCH_E_ARGUMENT;
        // A record of the first layout (size and level) has no method: the engine picks one.
        constexpr size_t kFirstLayout = offsetof(QVPatchCreateOptions, method);
        // The record's own size decides which fields may be read, so it is checked before level
        // and method are touched.
        if (options && options->size < kFirstLayout)
            return QVPATCH_E_ARGUMENT;
        const int level = options && options->level != 0 ? options->level : QVPATCH_DEFAULT_LEVEL;
        // The method is read only from a record that is large enough to hold it; a size in between
        // the two layouts also means auto.
        const uint32_t method = options && options->size >= sizeof(QVPatchCreateOptions) ? options->method
                                                                                          : QVPATCH_METHOD_AUTO;
        if (level < 1 || level > ZSTD_maxCLevel() || method > QVPATCH_METHOD_SUFFIX_DIFF)
            return QVPATCH_E_ARGUMENT;
        // Comes before either input is read, so an oversized length never reaches the buffers.
        if (oldSize > QVPATCH_MAX_FILE_SIZE || newSize > QVPATCH_MAX_FILE_SIZE)
            return QVPATCH_E_LIMIT;
        const std::span<const uint8_t> oldBytes(static_cast<const uint8_t*>(oldData), static_cast<size_t>(oldSize));
        const std::span<const uint8_t> newBytes(static_cast<const uint8_t*>(newData), static_cast<size_t>(newSize));
        const std::vector<uint8_t> file = CreatePatchFile(oldBytes, newBytes, level, method);
        // Allocated with malloc because QVPatchFree releases it with free.
        auto* out = static_cast<uint8_t*>(std::malloc(file.size()));
        if (!out)
            return QVPATCH_E_NO_MEMORY;
        std::memcpy(out, file.data(), file.size());
        *patch = out;
        *patchSize = file.size();
        return QVPATCH_OK;
    });
}

void QVPatchFree(void* patch) { std::free(patch); }

// Either pointer may be null when the caller wants one count alone.
void QVPatchGetChannelCounts(uint64_t* opened, uint64_t* closed)
{
    if (opened)
        *opened = g_opened.load();
    if (closed)
        *closed = g_closed.load();
}

} // extern "C"
