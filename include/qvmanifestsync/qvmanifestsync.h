/* The library's C interface: the manifest synchronizer object with its two interfaces, the flat
   delta-sync functions, their records and result blocks, and the status codes they return.
   Usable from C11 and from C++. Every result block is one allocation: free it, strings included,
   with one call of QVLocalFree.

   From C the interfaces are structs whose first member points at their table of nine functions:
       obj->vtbl->GetManifestComponentDescriptors(obj, &block);
   From C++ they are abstract classes in the namespace QVManifestSync (define
   QVMANIFESTSYNC_CINTERFACE before including to get the C form in C++ as well). */
#ifndef QVMANIFESTSYNC_QVMANIFESTSYNC_H
#define QVMANIFESTSYNC_QVMANIFESTSYNC_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define QVMS_API __attribute__((visibility("default")))
#define QVMS_UNUSED __attribute__((unused))
#else
#define QVMS_API
#define QVMS_UNUSED
#endif

#ifdef __cplusplus
#define QVMS_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define QVMS_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

QVMS_STATIC_ASSERT(sizeof(void*) == 8, "the interface is laid out for 64-bit builds");
QVMS_STATIC_ASSERT(sizeof(char16_t) == 2, "strings are UTF-16");

/* ---- Status codes (32-bit; the object's methods return HRESULTs, the flat functions the same
   values as unsigned numbers, and the plain Win32 code 87 for a refused argument). ---- */
typedef int32_t QVHRESULT;

#define QVMS_S_OK ((QVHRESULT)0)
#define QVMS_E_NOTIMPL ((QVHRESULT)0x80004001u)
#define QVMS_E_NOINTERFACE ((QVHRESULT)0x80004002u)
#define QVMS_E_POINTER ((QVHRESULT)0x80004003u)
#define QVMS_E_FAIL ((QVHRESULT)0x80004005u)
#define QVMS_E_BADFORMAT ((QVHRESULT)0x8007000Bu)      /* bad format */
#define QVMS_E_OUTOFMEMORY ((QVHRESULT)0x8007000Eu)
#define QVMS_E_NOTSUPPORTED ((QVHRESULT)0x80070032u)
#define QVMS_E_INVALIDARG ((QVHRESULT)0x80070057u)
#define QVMS_E_TIMEOUT ((QVHRESULT)0x800705B4u)
#define QVMS_E_INVALIDOPERATION ((QVHRESULT)0x800710DDu) /* also "Not initialized" */
#define QVMS_ERROR_INVALID_PARAMETER 87u                 /* refusal of the flat functions */

/* ---- Identifiers ---- */
typedef struct QVGUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} QVGUID;

QVMS_STATIC_ASSERT(sizeof(QVGUID) == 16, "QVGUID is 16 bytes");
QVMS_STATIC_ASSERT(offsetof(QVGUID, Data2) == 4, "QVGUID.Data2 at 4");
QVMS_STATIC_ASSERT(offsetof(QVGUID, Data3) == 6, "QVGUID.Data3 at 6");
QVMS_STATIC_ASSERT(offsetof(QVGUID, Data4) == 8, "QVGUID.Data4 at 8");

/* {00000000-0000-0000-C000-000000000046} */
#define QVMS_IID_IUNKNOWN_INIT {0x00000000u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}
/* {A0A44453-00BC-4904-A74F-E58996E5F234} */
#define QVMS_IID_IMANIFESTSYNCHRONIZER92_INIT \
    {0xA0A44453u, 0x00BCu, 0x4904u, {0xA7, 0x4F, 0xE5, 0x89, 0x96, 0xE5, 0xF2, 0x34}}
/* {D96904D8-EDB9-4E7D-84C3-CD6C42766A9D} */
#define QVMS_IID_IMANIFESTSYNCHRONIZER93_INIT \
    {0xD96904D8u, 0xEDB9u, 0x4E7Du, {0x84, 0xC3, 0xCD, 0x6C, 0x42, 0x76, 0x6A, 0x9D}}

static const QVGUID IID_QVIUnknown QVMS_UNUSED = QVMS_IID_IUNKNOWN_INIT;
static const QVGUID IID_IManifestSynchronizer92 QVMS_UNUSED = QVMS_IID_IMANIFESTSYNCHRONIZER92_INIT;
static const QVGUID IID_IManifestSynchronizer93 QVMS_UNUSED = QVMS_IID_IMANIFESTSYNCHRONIZER93_INIT;

/* ---- Parameter records of Initialize (owned by the caller; copied before Initialize returns).
   A null string pointer in a record counts as the empty string, which Initialize refuses. ---- */
typedef struct ManifestSynchronizerConfigParams92 {
    const char16_t* LocalFilesPath;   /* folder of the local copies */
    const char16_t* TraceLogFilePath; /* file of the trace log */
    uint32_t TraceVerbosity;          /* source level: 0 Off, 1 Critical, 3 Error, 7 Warning,
                                         15 Information, 31 Verbose, 0xFF00 ActivityTracing,
                                         0xFFFFFFFF All */
} ManifestSynchronizerConfigParams92;

QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams92, LocalFilesPath) == 0, "92: local files path at 0");
QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams92, TraceLogFilePath) == 8, "92: log path at 8");
QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams92, TraceVerbosity) == 16, "92: verbosity at 16");
QVMS_STATIC_ASSERT(sizeof(ManifestSynchronizerConfigParams92) == 24, "92 record is 24 bytes");

typedef struct ManifestSynchronizerConfigParams93 {
    uint32_t TraceVerbosity; /* as in the 92 record */
    /* bytes 4 to 7: alignment, not read */
    const char16_t* TraceLogFilePath;
    uint32_t TraceLogMaxFileCount; /* most log files kept */
    /* bytes 20 to 23: alignment, not read */
    uint64_t TraceLogMaxSize; /* rotation size in bytes; 0 for no limit */
    const char16_t* LocalFilesPath;
} ManifestSynchronizerConfigParams93;

QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams93, TraceVerbosity) == 0, "93: verbosity at 0");
QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams93, TraceLogFilePath) == 8, "93: log path at 8");
QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams93, TraceLogMaxFileCount) == 16, "93: file count at 16");
QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams93, TraceLogMaxSize) == 24, "93: max size at 24");
QVMS_STATIC_ASSERT(offsetof(ManifestSynchronizerConfigParams93, LocalFilesPath) == 32, "93: local files at 32");
QVMS_STATIC_ASSERT(sizeof(ManifestSynchronizerConfigParams93) == 40, "93 record is 40 bytes");

/* ---- Result blocks: one allocation each, pointers inside point into the same block. ---- */

/* Block of GetManifestComponentDescriptors:
     0   Count           number of components n
     8   Items           the block's address + 16
     16  n items         {Name, Identifier}
     ..  strings         each component's Name then its Identifier, NUL-terminated UTF-16
   Size: 16 + 16 n + 2 * sum(len(Name) + 1 + len(Identifier) + 1). */
typedef struct ManifestComponentDescItem {
    const char16_t* Name;       /* the core file's name in the local files folder */
    const char16_t* Identifier; /* its lookup key in the manifest */
} ManifestComponentDescItem;

typedef struct ManifestComponentDescBlock {
    uint64_t Count;
    ManifestComponentDescItem* Items;
} ManifestComponentDescBlock;

QVMS_STATIC_ASSERT(offsetof(ManifestComponentDescItem, Name) == 0, "component item: name at 0");
QVMS_STATIC_ASSERT(offsetof(ManifestComponentDescItem, Identifier) == 8, "component item: identifier at 8");
QVMS_STATIC_ASSERT(sizeof(ManifestComponentDescItem) == 16, "component item is 16 bytes");
QVMS_STATIC_ASSERT(offsetof(ManifestComponentDescBlock, Count) == 0, "component block: count at 0");
QVMS_STATIC_ASSERT(offsetof(ManifestComponentDescBlock, Items) == 8, "component block: items pointer at 8");
QVMS_STATIC_ASSERT(sizeof(ManifestComponentDescBlock) == 16, "component block header is 16 bytes");

/* Block of GetLocalFileSyncInfo:
     0   IsCurrent               1 when current, else 0 (16-bit)
     2   reserved                6 bytes, undefined
     8   DownloadUri             the whole file's address
     16  WholeFileDownloadSize
     24  DiffFileDownloadsSize   sum of the delta file sizes
     32  DiffFileCount           m
     40  DiffFiles               the block's address + 48
     48  m items                 {Uri, Size}
     ..  strings                 DownloadUri, then each delta's URI, NUL-terminated UTF-16
   Size: 48 + 16 m + 2 * (len(DownloadUri) + 1) + 2 * sum(len(Uri) + 1). */
typedef struct DiffFileDescItem {
    const char16_t* Uri;
    uint64_t Size;
} DiffFileDescItem;

typedef struct LocalFileSyncInfoBlock {
    uint16_t IsCurrent;
    uint16_t Reserved[3];
    const char16_t* DownloadUri;
    uint64_t WholeFileDownloadSize;
    uint64_t DiffFileDownloadsSize;
    uint64_t DiffFileCount;
    DiffFileDescItem* DiffFiles;
} LocalFileSyncInfoBlock;

QVMS_STATIC_ASSERT(offsetof(DiffFileDescItem, Uri) == 0, "delta item: uri at 0");
QVMS_STATIC_ASSERT(offsetof(DiffFileDescItem, Size) == 8, "delta item: size at 8");
QVMS_STATIC_ASSERT(sizeof(DiffFileDescItem) == 16, "delta item is 16 bytes");
QVMS_STATIC_ASSERT(offsetof(LocalFileSyncInfoBlock, IsCurrent) == 0, "sync info: current flag at 0");
QVMS_STATIC_ASSERT(offsetof(LocalFileSyncInfoBlock, Reserved) == 2, "sync info: reserved at 2");
QVMS_STATIC_ASSERT(offsetof(LocalFileSyncInfoBlock, DownloadUri) == 8, "sync info: download uri at 8");
QVMS_STATIC_ASSERT(offsetof(LocalFileSyncInfoBlock, WholeFileDownloadSize) == 16, "sync info: whole size at 16");
QVMS_STATIC_ASSERT(offsetof(LocalFileSyncInfoBlock, DiffFileDownloadsSize) == 24, "sync info: delta sum at 24");
QVMS_STATIC_ASSERT(offsetof(LocalFileSyncInfoBlock, DiffFileCount) == 32, "sync info: delta count at 32");
QVMS_STATIC_ASSERT(offsetof(LocalFileSyncInfoBlock, DiffFiles) == 40, "sync info: delta items pointer at 40");
QVMS_STATIC_ASSERT(sizeof(LocalFileSyncInfoBlock) == 48, "sync info header is 48 bytes");

/* Block of QVSelectedDeltaDownloadUris: n pointers, then the n URIs as NUL-terminated UTF-16.
   Size: 8 n + 2 * sum(len + 1). n is returned through dataCount. */
typedef char16_t* UriBlockEntry;
QVMS_STATIC_ASSERT(sizeof(UriBlockEntry) == 8, "uri block entries are 8 bytes");

/* Outcome of the flat functions (32-bit). */
typedef uint32_t DeltaResult;
#define DeltaResult_Delta ((DeltaResult)0)     /* the delta chain (to apply, or applied) */
#define DeltaResult_WholeFile ((DeltaResult)1) /* no chain from the target's version: fetch the whole file */
#define DeltaResult_Current ((DeltaResult)2)   /* the target is already current */
QVMS_STATIC_ASSERT(sizeof(DeltaResult) == 4, "DeltaResult is 32-bit");

/* Verdicts of QVVerifyManifestSignature (32-bit). */
typedef uint32_t QVManifestSignatureStatus;
#define QVManifestSignature_Valid ((QVManifestSignatureStatus)0)
#define QVManifestSignature_NotSigned ((QVManifestSignatureStatus)1)
#define QVManifestSignature_BadSignature ((QVManifestSignatureStatus)2)    /* not a detached CMS signature of these bytes */
#define QVManifestSignature_UntrustedSigner ((QVManifestSignatureStatus)3) /* its signer reaches no manifest anchor */
#define QVManifestSignature_Expired ((QVManifestSignatureStatus)4)         /* the manifest's expires has passed */

/* Signature files larger than this are refused; read no more of one. */
#define QVMS_MAX_MANIFEST_SIGNATURE_SIZE ((uint64_t)4 * 1024 * 1024)

/* Block of QVVerifyManifestSignature:
     0   Status          a QVManifestSignature_* value
     4   HasSigningTime  1 when SigningTime holds the signed signing time, else 0 (16-bit)
     6   HasExpires      1 when Expires holds the manifest's expires, else 0 (16-bit)
     8   SigningTime     seconds since 1970-01-01 00:00:00 UTC
     16  Expires         seconds since 1970-01-01 00:00:00 UTC
     24  Signer          the signer's subject (RFC 2253), "" before the signature has verified
     32  Message         why the status is not valid, "" when it is
     40  strings         Signer, then Message, NUL-terminated UTF-16
   Size: 40 + 2 * (len(Signer) + 1 + len(Message) + 1). */
typedef struct QVManifestSignatureBlock {
    QVManifestSignatureStatus Status;
    uint16_t HasSigningTime;
    uint16_t HasExpires;
    int64_t SigningTime;
    int64_t Expires;
    const char16_t* Signer;
    const char16_t* Message;
} QVManifestSignatureBlock;

QVMS_STATIC_ASSERT(sizeof(QVManifestSignatureStatus) == 4, "QVManifestSignatureStatus is 32-bit");
QVMS_STATIC_ASSERT(offsetof(QVManifestSignatureBlock, Status) == 0, "signature block: status at 0");
QVMS_STATIC_ASSERT(offsetof(QVManifestSignatureBlock, HasSigningTime) == 4, "signature block: signing time flag at 4");
QVMS_STATIC_ASSERT(offsetof(QVManifestSignatureBlock, HasExpires) == 6, "signature block: expiry flag at 6");
QVMS_STATIC_ASSERT(offsetof(QVManifestSignatureBlock, SigningTime) == 8, "signature block: signing time at 8");
QVMS_STATIC_ASSERT(offsetof(QVManifestSignatureBlock, Expires) == 16, "signature block: expiry at 16");
QVMS_STATIC_ASSERT(offsetof(QVManifestSignatureBlock, Signer) == 24, "signature block: signer at 24");
QVMS_STATIC_ASSERT(offsetof(QVManifestSignatureBlock, Message) == 32, "signature block: message at 32");
QVMS_STATIC_ASSERT(sizeof(QVManifestSignatureBlock) == 40, "signature block header is 40 bytes");

/* ---- The interfaces: nine slots each, in this order. IManifestSynchronizer93 differs only in
   the record that Initialize takes; both are faces of one object with one reference count. ---- */
#if defined(__cplusplus) && !defined(QVMANIFESTSYNC_CINTERFACE)

namespace QVManifestSync {

class IUnknown {
public:
    virtual QVHRESULT QueryInterface(const QVGUID* riid, void** ppv) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default; /* Release destroys; there is no virtual destructor */
};

class IManifestSynchronizer92 : public IUnknown {
public:
    virtual QVHRESULT InitializeFromConfigFile(const char16_t* configurationFilePath,
                                               const char16_t* manifestFilePath) = 0;
    virtual QVHRESULT Initialize(const ManifestSynchronizerConfigParams92* configParams,
                                 const char16_t* manifestFilePath) = 0;
    virtual QVHRESULT GetManifestComponentDescriptors(ManifestComponentDescBlock** descriptors) = 0;
    virtual QVHRESULT GetLocalFileSyncInfo(const char16_t* manifestComponentIdentifier, const char16_t* localFilePath,
                                           LocalFileSyncInfoBlock** info) = 0;
    virtual QVHRESULT SyncLocalFileFromVersionDiffFiles(const char16_t* manifestComponentIdentifier,
                                                        const char16_t* localFilePath) = 0;
    virtual QVHRESULT IsLocalFileSignatureValid(const char16_t* manifestComponentIdentifier,
                                                const char16_t* localFilePath, uint16_t* result) = 0;

protected:
    ~IManifestSynchronizer92() = default;
};

class IManifestSynchronizer93 : public IUnknown {
public:
    virtual QVHRESULT InitializeFromConfigFile(const char16_t* configurationFilePath,
                                               const char16_t* manifestFilePath) = 0;
    virtual QVHRESULT Initialize(const ManifestSynchronizerConfigParams93* configParams,
                                 const char16_t* manifestFilePath) = 0;
    virtual QVHRESULT GetManifestComponentDescriptors(ManifestComponentDescBlock** descriptors) = 0;
    virtual QVHRESULT GetLocalFileSyncInfo(const char16_t* manifestComponentIdentifier, const char16_t* localFilePath,
                                           LocalFileSyncInfoBlock** info) = 0;
    virtual QVHRESULT SyncLocalFileFromVersionDiffFiles(const char16_t* manifestComponentIdentifier,
                                                        const char16_t* localFilePath) = 0;
    virtual QVHRESULT IsLocalFileSignatureValid(const char16_t* manifestComponentIdentifier,
                                                const char16_t* localFilePath, uint16_t* result) = 0;

protected:
    ~IManifestSynchronizer93() = default;
};

inline constexpr QVGUID IID_IUnknown = QVMS_IID_IUNKNOWN_INIT;

} // namespace QVManifestSync

#else

typedef struct IManifestSynchronizer92 IManifestSynchronizer92;
typedef struct IManifestSynchronizer93 IManifestSynchronizer93;

typedef struct IManifestSynchronizer92Vtbl {
    QVHRESULT (*QueryInterface)(IManifestSynchronizer92* self, const QVGUID* riid, void** ppv);
    uint32_t (*AddRef)(IManifestSynchronizer92* self);
    uint32_t (*Release)(IManifestSynchronizer92* self);
    QVHRESULT (*InitializeFromConfigFile)(IManifestSynchronizer92* self, const char16_t* configurationFilePath,
                                          const char16_t* manifestFilePath);
    QVHRESULT (*Initialize)(IManifestSynchronizer92* self, const ManifestSynchronizerConfigParams92* configParams,
                            const char16_t* manifestFilePath);
    QVHRESULT (*GetManifestComponentDescriptors)(IManifestSynchronizer92* self, ManifestComponentDescBlock** descriptors);
    QVHRESULT (*GetLocalFileSyncInfo)(IManifestSynchronizer92* self, const char16_t* manifestComponentIdentifier,
                                      const char16_t* localFilePath, LocalFileSyncInfoBlock** info);
    QVHRESULT (*SyncLocalFileFromVersionDiffFiles)(IManifestSynchronizer92* self,
                                                   const char16_t* manifestComponentIdentifier,
                                                   const char16_t* localFilePath);
    QVHRESULT (*IsLocalFileSignatureValid)(IManifestSynchronizer92* self, const char16_t* manifestComponentIdentifier,
                                           const char16_t* localFilePath, uint16_t* result);
} IManifestSynchronizer92Vtbl;

typedef struct IManifestSynchronizer93Vtbl {
    QVHRESULT (*QueryInterface)(IManifestSynchronizer93* self, const QVGUID* riid, void** ppv);
    uint32_t (*AddRef)(IManifestSynchronizer93* self);
    uint32_t (*Release)(IManifestSynchronizer93* self);
    QVHRESULT (*InitializeFromConfigFile)(IManifestSynchronizer93* self, const char16_t* configurationFilePath,
                                          const char16_t* manifestFilePath);
    QVHRESULT (*Initialize)(IManifestSynchronizer93* self, const ManifestSynchronizerConfigParams93* configParams,
                            const char16_t* manifestFilePath);
    QVHRESULT (*GetManifestComponentDescriptors)(IManifestSynchronizer93* self, ManifestComponentDescBlock** descriptors);
    QVHRESULT (*GetLocalFileSyncInfo)(IManifestSynchronizer93* self, const char16_t* manifestComponentIdentifier,
                                      const char16_t* localFilePath, LocalFileSyncInfoBlock** info);
    QVHRESULT (*SyncLocalFileFromVersionDiffFiles)(IManifestSynchronizer93* self,
                                                   const char16_t* manifestComponentIdentifier,
                                                   const char16_t* localFilePath);
    QVHRESULT (*IsLocalFileSignatureValid)(IManifestSynchronizer93* self, const char16_t* manifestComponentIdentifier,
                                           const char16_t* localFilePath, uint16_t* result);
} IManifestSynchronizer93Vtbl;

struct IManifestSynchronizer92 {
    const IManifestSynchronizer92Vtbl* vtbl;
};
struct IManifestSynchronizer93 {
    const IManifestSynchronizer93Vtbl* vtbl;
};

QVMS_STATIC_ASSERT(sizeof(IManifestSynchronizer92Vtbl) == 9 * sizeof(void*), "nine slots");
QVMS_STATIC_ASSERT(sizeof(IManifestSynchronizer93Vtbl) == 9 * sizeof(void*), "nine slots");
QVMS_STATIC_ASSERT(offsetof(IManifestSynchronizer92Vtbl, IsLocalFileSignatureValid) == 8 * sizeof(void*),
                   "IsLocalFileSignatureValid is the ninth slot");
QVMS_STATIC_ASSERT(offsetof(IManifestSynchronizer93Vtbl, Initialize) == 4 * sizeof(void*), "Initialize is the fifth slot");

#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the object and returns the interface that riid names through ppv (the
   IManifestSynchronizer93 face for IID_QVIUnknown) with one reference. A null ppv or riid is
   refused with QVMS_E_INVALIDARG; an unknown identifier gives QVMS_E_NOINTERFACE and null. */
QVMS_API QVHRESULT CreateManifestSynchronizer(const QVGUID* riid, void** ppv);

/* What to download to bring targetFilePath up to the manifest's version of coreFileKey: the
   delta chain in order of application (DeltaResult_Delta), the whole file's address alone
   (DeltaResult_WholeFile) or nothing, with data set to null (DeltaResult_Current). data
   receives one block of string pointers followed by the strings; free it with QVLocalFree.
   Returns 0, 87 for a refused argument (null or empty strings, null data, dataCount or
   deltaResult: nothing is written), ENOMEM when the block cannot be allocated, or the HRESULT of
   the failure. */
QVMS_API uint32_t QVSelectedDeltaDownloadUris(const char16_t* coreFileKey, const char16_t* protectManifestPath,
                                              const char16_t* targetFilePath, UriBlockEntry** data,
                                              uint64_t* dataCount, DeltaResult* deltaResult);

/* Applies the downloaded delta chain to targetFilePath. The delta files are looked for in
   deltaFilesDirectory, or beside the target when it is null or empty, under the last segment of
   each delta's download address. */
QVMS_API uint32_t QVDeltaFileSyncToLatestVersion(const char16_t* coreFileKey, const char16_t* protectManifestPath,
                                                 const char16_t* targetFilePath, const char16_t* deltaFilesDirectory,
                                                 DeltaResult* deltaResult);

/* Verifies a download manifest's bytes against its detached signature (the bytes of
   MANIFEST.p7s; signature null and signatureSize 0 when there is none): a DER CMS signature over
   exactly these bytes, whose signer's chain reaches an anchor of QV_MANIFEST_ROOTS (a PEM file or
   folder; unset, QV_TRUSTED_ROOTS serves) now, with the certificates inside the signature as
   untrusted intermediates only; then the manifest's expires against the current time. result
   receives one block (free it with QVLocalFree) with the verdict, also when it is not valid.
   Returns 0, 87 for a refused argument (null result; null manifest or signature with a size;
   nothing is written), ENOMEM when the block cannot be allocated, or the HRESULT of the failure
   (a validly signed manifest that does not load). */
QVMS_API uint32_t QVVerifyManifestSignature(const uint8_t* manifest, uint64_t manifestSize, const uint8_t* signature,
                                            uint64_t signatureSize, QVManifestSignatureBlock** result);

/* Frees a result block of this library (null is allowed). Returns null. */
QVMS_API void* QVLocalFree(void* block);

#ifdef __cplusplus
}
#endif

#endif /* QVMANIFESTSYNC_QVMANIFESTSYNC_H */
