// The QVPATCH1 file: its headers and checks, the failures met while an entry is applied, and
// the reading and writing of the engine's streams. Shared by the exported calls and every method.
#pragma once

#include "QVPatchApply.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QVPatchEngine {

constexpr char kMagic[8] = {'Q', 'V', 'P', 'A', 'T', 'C', 'H', '1'};
constexpr size_t kFileHeaderBytes = 16;
constexpr size_t kEntryHeaderBytes = 40;
constexpr uint32_t kMethodZstdPrefix = QVPATCH_METHOD_ZSTD_PREFIX;
constexpr uint32_t kMethodSuffixDiff = QVPATCH_METHOD_SUFFIX_DIFF;
// Streams not in memory are read and written this many bytes at a time.
constexpr size_t kChunk = 128 * 1024;

// An error while an entry is applied: a result code and the two texts for the status callback.
struct Failure {
    int32_t code;
    std::string what;
    std::string detail;
};

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Calls the status callback, when there is one, with the failure's texts; returns its code.
int32_t Report(QVPatchStatusCallback status, const Failure& failure);

// XXH3-64 with seed 0, through libxxhash's dispatcher where there is one: it picks the widest
// vector unit of the processor, and every apply hashes whole files.
uint64_t Hash(const void* data, size_t size);

// The same hash over bytes that arrive in pieces.
class StreamingHash {
public:
    StreamingHash();
    ~StreamingHash();
    StreamingHash(const StreamingHash&) = delete;
    StreamingHash& operator=(const StreamingHash&) = delete;
    void Update(const void* data, size_t size);
    uint64_t Digest() const;

private:
    void* m_state;
};

bool ValidStream(const QVPatchStream* s) noexcept;

// Reads (writes) exactly count bytes at offset; false when the stream cannot take them whole.
bool ReadAt(const QVPatchStream& s, uint64_t offset, void* target, size_t count);
bool WriteAt(const QVPatchStream& s, uint64_t offset, const void* source, size_t count);

// The 40 bytes before an entry's payload.
struct EntryHeader {
    uint64_t oldSize = 0;
    uint64_t newSize = 0;
    uint64_t oldDigest = 0;
    uint32_t method = 0;
    uint64_t payloadSize = 0;
};

// Parses an entry header: QVPATCH_OK, or the code of the first rule it breaks (an unknown
// method, a reserved field, a size past the limit). The payload's place is checked by the caller.
int32_t ParseEntryHeader(const uint8_t (&bytes)[kEntryHeaderBytes], EntryHeader& out);

// What a method reads and writes to apply one entry: the patch stream and the payload's place in
// it, the old bytes (whole, contiguous, already checked against the entry), and the new stream,
// whose length is the entry's new size.
struct EntryStreams {
    const QVPatchStream& patch;
    uint64_t payloadOffset;
    const EntryHeader& entry;
    const uint8_t* oldBytes;
    const QVPatchStream& newFile;
};

// A whole one-entry file: the file header, the entry header and the payload.
std::vector<uint8_t> OneEntryFile(const EntryHeader& entry, const std::vector<uint8_t>& payload);

void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);
uint64_t GetU64(const uint8_t* p);

} // namespace QVPatchEngine
