// Drives the patch engine's calls the way the buffer patcher does, for the engine's tests and
// fuzz targets: streams over byte vectors, served in memory or through their callbacks alone.
#pragma once

#include "QVPatchApply.h"

#include <cstring>
#include <string>
#include <vector>

namespace QVPatchTest {

using Bytes = std::vector<uint8_t>;

// A stream over a byte vector. Requests past the end are refused whole.
struct CallbackStream {
    Bytes* bytes;
    uint64_t position = 0;

    static int32_t Read(void* c, void* buffer, uint32_t count, uint32_t* transferred)
    {
        auto* s = static_cast<CallbackStream*>(c);
        if (s->position > s->bytes->size() || count > s->bytes->size() - s->position)
            return 1;
        std::memcpy(buffer, s->bytes->data() + s->position, count);
        s->position += count;
        *transferred = count;
        return 0;
    }
    static int32_t Write(void* c, const void* buffer, uint32_t count, uint32_t* transferred)
    {
        auto* s = static_cast<CallbackStream*>(c);
        if (s->position > s->bytes->size() || count > s->bytes->size() - s->position)
            return 1;
        std::memcpy(s->bytes->data() + s->position, buffer, count);
        s->position += count;
        *transferred = count;
        return 0;
    }
    static int32_t Seek(void* c, uint64_t offset, uint32_t, uint64_t* position)
    {
        auto* s = static_cast<CallbackStream*>(c);
        if (offset > s->bytes->size())
            return 1;
        s->position = offset;
        *position = offset;
        return 0;
    }

    QVPatchStream Descriptor(bool inMemory)
    {
        QVPatchStream d;
        std::memset(&d, 0, sizeof(d));
        d.size = QVPATCH_STREAM_SIZE;
        d.kind = QVPATCH_STREAM_CALLBACKS;
        d.context = this;
        d.read = &Read;
        d.write = &Write;
        d.seek = &Seek;
        d.length = bytes->size();
        d.memory = inMemory ? bytes->data() : nullptr;
        return d;
    }
};

struct Outcome {
    std::string failedAt; // empty when every call succeeded
    int32_t code = 0;
    Bytes output;         // as far as the engine wrote it
    std::vector<std::string> status; // the texts of status callback calls, two a call
    uint32_t statusIds = 0;          // the ids of those calls, or-ed
    bool oneFileEach = true;         // every started entry reported one old and one new file
};

inline thread_local Outcome* t_outcome = nullptr;

inline void* RecordStatus(uint32_t id, void* param)
{
    t_outcome->statusIds |= id;
    const auto* texts = static_cast<const char16_t* const*>(param);
    for (int i = 0; texts && i < 2; ++i) {
        std::string text;
        for (const char16_t* c = texts[i]; *c; ++c)
            text += static_cast<char>(*c); // engine texts are ASCII
        t_outcome->status.push_back(text);
    }
    return nullptr;
}

// Every call of a one-entry apply, as the buffer patcher makes them.
inline Outcome Apply(Bytes patch, Bytes oldBytes, bool inMemory)
{
    Outcome o;
    t_outcome = &o;
    CallbackStream patchStream{&patch};
    CallbackStream oldStream{&oldBytes};
    QVPatchStream patchD = patchStream.Descriptor(inMemory);
    QVPatchStream oldD = oldStream.Descriptor(inMemory);
    QVPatchChannel channel = ExaPatchApplyOpen();
    QVPatchFileHeader header{};
    QVPatchEntry entry{};
    auto fail = [&](const char* at, int32_t code) {
        o.failedAt = at;
        o.code = code;
    };
    if (int32_t r = ExaPatchApplyStartFile(channel, &patchD, &header, 128, 128, &RecordStatus, nullptr)) {
        fail("StartFile", r);
    } else if (int32_t r = ExaPatchApplyStartEntry(channel, &patchD, &header, &entry, &RecordStatus, nullptr)) {
        fail("StartEntry", r);
    } else {
        o.oneFileEach = entry.oldFileCount == 1 && entry.newFileCount == 1;
        o.output.assign(entry.newFiles->fileSize, 0);
        CallbackStream newStream{&o.output};
        QVPatchStream newD = newStream.Descriptor(inMemory);
        if (int32_t r = ExaPatchApplyDoEntryRaw(channel, &patchD, &header, &entry, &oldD, &newD, &RecordStatus, nullptr))
            fail("DoEntryRaw", r);
        else if (int32_t r = ExaPatchApplyFinishEntry(channel, &patchD, &header, &entry, &RecordStatus, nullptr, 1))
            fail("FinishEntry", r);
        if (ExaPatchApplyFreeParsedEntry(&entry) != 0 && o.failedAt.empty())
            fail("FreeParsedEntry", -1);
        if (o.failedAt.empty()) {
            if (int32_t r = ExaPatchApplyFinishFile(channel, &header, 1, &RecordStatus, nullptr))
                fail("FinishFile", r);
        }
    }
    if (ExaPatchApplyClose(channel) != 0 && o.failedAt.empty())
        fail("Close", -1);
    t_outcome = nullptr;
    return o;
}

// A one-entry patch made with the given level and method; empty when the engine refuses.
inline Bytes Create(const Bytes& oldBytes, const Bytes& newBytes, int level, uint32_t method,
                    int32_t* code = nullptr)
{
    QVPatchCreateOptions options{sizeof(options), level, method};
    void* block = nullptr;
    uint64_t size = 0;
    const int32_t r =
        QVPatchCreate(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), &options, &block, &size);
    if (code)
        *code = r;
    if (r != QVPATCH_OK)
        return {};
    Bytes patch(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    QVPatchFree(block);
    return patch;
}

// The method field of a one-entry patch.
inline uint32_t MethodOf(const Bytes& patch)
{
    uint32_t method = 0;
    if (patch.size() >= 44)
        std::memcpy(&method, patch.data() + 40, sizeof(method));
    return method;
}

} // namespace QVPatchTest
