/* libQVPatchApply.so: applies and creates QVPATCH1 binary patches.
 *
 * A caller drives one channel per patch file:
 *   Open, StartFile (parses the file header, reports the entry count), then per entry
 *   StartEntry (reports the old and new file with their sizes), DoEntryRaw (reads the patch and
 *   old streams, writes exactly the new size into the new stream), FinishEntry, FreeParsedEntry;
 *   then FinishFile and Close.
 * Every call but Open returns 0 on success and a QVPATCH_E_* code otherwise. Errors found while
 * an entry is applied are also reported to the status callback with id QVPATCH_STATUS_ERROR and
 * two UTF-16 texts: what failed and the detail. Callbacks return; they never throw or jump out
 * of an engine call (an exception is caught at the engine's boundary and becomes
 * QVPATCH_E_INTERNAL).
 * All records are little-endian x86-64 layouts; their sizes and offsets are fixed. */
#ifndef QVPATCHAPPLY_H
#define QVPATCHAPPLY_H

#include <stddef.h> /* offsetof */
#include <stdint.h>

#if defined(__GNUC__)
#define QVPATCH_API __attribute__((visibility("default")))
#else
#define QVPATCH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define QVPATCH_OK 0
#define QVPATCH_E_ARGUMENT 1       /* a null or malformed argument or record */
#define QVPATCH_E_STATE 2          /* calls out of order */
#define QVPATCH_E_FORMAT 3         /* not a QVPATCH1 file, or a malformed header */
#define QVPATCH_E_TRUNCATED 4      /* the patch ends before what its headers announce */
#define QVPATCH_E_METHOD 5         /* an entry method this engine does not know */
#define QVPATCH_E_LIMIT 6          /* a size above QVPATCH_MAX_FILE_SIZE */
#define QVPATCH_E_OLD_MISMATCH 7   /* old bytes of another size or digest than the patch expects */
#define QVPATCH_E_CORRUPT 8        /* the payload does not decode, or fails its checksum */
#define QVPATCH_E_NEW_SIZE 9       /* the payload does not produce exactly the new size */
#define QVPATCH_E_STREAM 10        /* a stream callback failed or transferred less than asked */
#define QVPATCH_E_NO_MEMORY 11
#define QVPATCH_E_INTERNAL 12

/* The largest old or new file a patch may describe (the container part limit). */
#define QVPATCH_MAX_FILE_SIZE (2048ull * 1024 * 1024)

/* Status callback ids. */
#define QVPATCH_STATUS_ERROR 2

/* param points at two UTF-16 text pointers for QVPATCH_STATUS_ERROR. The result is ignored. */
typedef void* (*QVPatchStatusCallback)(uint32_t id, void* param);

/* Stream callbacks; context is the descriptor's context. Each returns 0 on success. */
typedef int32_t (*QVPatchReadFn)(void* context, void* buffer, uint32_t count, uint32_t* transferred);
typedef int32_t (*QVPatchWriteFn)(void* context, const void* buffer, uint32_t count, uint32_t* transferred);
typedef int32_t (*QVPatchSeekFn)(void* context, uint64_t offset, uint32_t origin, uint64_t* position);

#define QVPATCH_STREAM_SIZE 160
#define QVPATCH_STREAM_CALLBACKS 4

/* A stream the engine reads or writes (160 bytes). size = QVPATCH_STREAM_SIZE,
 * kind = QVPATCH_STREAM_CALLBACKS. When memory is set, the stream's bytes are [memory,
 * memory + length) and the engine reads or writes them in place instead of through the
 * callbacks (the callbacks stay the way for streams that are not in memory). */
typedef struct QVPatchStream {
    uint32_t size;          /* 0 */
    uint32_t kind;          /* 4 */
    void* context;          /* 8 */
    QVPatchReadFn read;     /* 16 */
    QVPatchWriteFn write;   /* 24 */
    QVPatchSeekFn seek;     /* 32 */
    void* memory;           /* 40: optional in-place view */
    uint8_t reserved1[40];  /* 48 */
    uint64_t length;        /* 88 */
    uint8_t reserved2[64];  /* 96 */
} QVPatchStream;

/* Filled by StartFile (552 bytes). */
#define QVPATCH_FILE_HEADER_SIZE 552
typedef struct QVPatchFileHeader {
    uint32_t size;          /* 0: the engine sets QVPATCH_FILE_HEADER_SIZE */
    uint32_t version;       /* 4: format version, 1 */
    uint8_t reserved1[232]; /* 8 */
    uint64_t entryCount;    /* 240 */
    uint8_t reserved2[304]; /* 248 */
} QVPatchFileHeader;

/* One old or new file of an entry (64 bytes). */
typedef struct QVPatchFileInfo {
    uint32_t size;          /* 0: 64 */
    uint32_t reserved1;     /* 4 */
    uint64_t digest;        /* 8: XXH3-64 of the old bytes; 0 for a new file */
    uint64_t reserved2;     /* 16 */
    uint64_t fileSize;      /* 24 */
    uint8_t reserved3[32];  /* 32 */
} QVPatchFileInfo;

/* Filled by StartEntry (328 bytes); the caller zeroes it first. */
#define QVPATCH_ENTRY_SIZE 328
typedef struct QVPatchEntry {
    uint32_t size;               /* 0: the engine sets QVPATCH_ENTRY_SIZE */
    uint32_t reserved1;          /* 4 */
    uint32_t oldFileCount;       /* 8 */
    uint32_t reserved2;          /* 12 */
    void* parsed;                /* 16: the engine's parsed state, released by FreeParsedEntry */
    uint64_t reserved3;          /* 24 */
    QVPatchFileInfo* oldFiles;   /* 32 */
    uint64_t reserved4;          /* 40 */
    uint32_t newFileCount;       /* 48 */
    uint8_t reserved5[20];       /* 52 */
    QVPatchFileInfo* newFiles;   /* 72 */
    uint8_t reserved6[248];      /* 80 */
} QVPatchEntry;

typedef void* QVPatchChannel;

QVPATCH_API QVPatchChannel ExaPatchApplyOpen(void);
QVPATCH_API int32_t ExaPatchApplyClose(QVPatchChannel channel);
QVPATCH_API int32_t ExaPatchApplyStartFile(QVPatchChannel channel, QVPatchStream* patch, QVPatchFileHeader* header,
                                           uint32_t reserved1, uint32_t reserved2, QVPatchStatusCallback status,
                                           void* reserved);
QVPATCH_API int32_t ExaPatchApplyStartEntry(QVPatchChannel channel, QVPatchStream* patch, QVPatchFileHeader* header,
                                            QVPatchEntry* entry, QVPatchStatusCallback status, void* reserved);
QVPATCH_API int32_t ExaPatchApplyDoEntryRaw(QVPatchChannel channel, QVPatchStream* patch, QVPatchFileHeader* header,
                                            QVPatchEntry* entry, QVPatchStream* oldFile, QVPatchStream* newFile,
                                            QVPatchStatusCallback status, void* reserved);
QVPATCH_API int32_t ExaPatchApplyFinishEntry(QVPatchChannel channel, QVPatchStream* patch, QVPatchFileHeader* header,
                                             QVPatchEntry* entry, QVPatchStatusCallback status, void* reserved,
                                             uint32_t flags);
QVPATCH_API int32_t ExaPatchApplyFreeParsedEntry(QVPatchEntry* entry);
QVPATCH_API int32_t ExaPatchApplyFinishFile(QVPatchChannel channel, QVPatchFileHeader* header, uint32_t flags,
                                            QVPatchStatusCallback status, void* reserved);

/* Entry methods. */
#define QVPATCH_METHOD_AUTO 0         /* creation only: the engine picks one of the others */
#define QVPATCH_METHOD_ZSTD_PREFIX 1  /* zstd with the old bytes as prefix */
#define QVPATCH_METHOD_SUFFIX_DIFF 2  /* suffix-array matches, byte-wise differences and extra bytes */

/* Patch creation. level 0 takes QVPATCH_DEFAULT_LEVEL; 1 to 22 are zstd's levels (3 is fast).
 * A record of 8 bytes (written before method existed) means QVPATCH_METHOD_AUTO. */
#define QVPATCH_DEFAULT_LEVEL 19
typedef struct QVPatchCreateOptions {
    uint32_t size;   /* sizeof(QVPatchCreateOptions) */
    int32_t level;
    uint32_t method; /* QVPATCH_METHOD_* */
} QVPatchCreateOptions;

/* Makes a one-entry QVPATCH1 patch from old to new. On success *patch is a block that the
 * caller releases with QVPatchFree. options may be null (level and method then as for 0). */
QVPATCH_API int32_t QVPatchCreate(const void* oldData, uint64_t oldSize, const void* newData, uint64_t newSize,
                                  const QVPatchCreateOptions* options, void** patch, uint64_t* patchSize);
QVPATCH_API void QVPatchFree(void* patch);

/* Channels opened and closed since the engine was loaded (a leak shows as a difference). */
QVPATCH_API void QVPatchGetChannelCounts(uint64_t* opened, uint64_t* closed);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// The layouts that engine and callers share.
static_assert(sizeof(QVPatchStream) == 160);
static_assert(offsetof(QVPatchStream, context) == 8);
static_assert(offsetof(QVPatchStream, read) == 16);
static_assert(offsetof(QVPatchStream, write) == 24);
static_assert(offsetof(QVPatchStream, seek) == 32);
static_assert(offsetof(QVPatchStream, memory) == 40);
static_assert(offsetof(QVPatchStream, length) == 88);
static_assert(sizeof(QVPatchFileHeader) == QVPATCH_FILE_HEADER_SIZE);
static_assert(offsetof(QVPatchFileHeader, entryCount) == 240);
static_assert(sizeof(QVPatchFileInfo) == 64);
static_assert(offsetof(QVPatchFileInfo, fileSize) == 24);
static_assert(sizeof(QVPatchEntry) == QVPATCH_ENTRY_SIZE);
static_assert(offsetof(QVPatchEntry, oldFileCount) == 8);
static_assert(offsetof(QVPatchEntry, oldFiles) == 32);
static_assert(offsetof(QVPatchEntry, newFileCount) == 48);
static_assert(offsetof(QVPatchEntry, newFiles) == 72);
static_assert(offsetof(QVPatchCreateOptions, method) == 8);
#endif

#endif
