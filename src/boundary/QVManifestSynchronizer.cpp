// The COM-style object behind CreateManifestSynchronizer: two faces of one object with one
// reference count, forwarding to one synchronizer facade once initialized.
#include "boundary/GuardBoundary.h"
#include "boundary/ResultBlocks.h"

#include <qvmanifestsync/ManifestSynchronizer.h>
#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/qvmanifestsync.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using manifestSynchronization::CQVManifestSynchronizer;
using manifestSynchronization::QVManifestSynchronizerConfig;
using QVBoundary::Refusal::CreateObject;
using QVBoundary::Refusal::ObjectMethod;
using QVCore::HRESULT;
using QVManifestSync::IManifestSynchronizer92;
using QVManifestSync::IManifestSynchronizer93;
namespace Status = QVCore::Status;

// Methods return the internal Status values to the host unchanged, so they must equal the
// constants in the C header.
static_assert(QVMS_E_POINTER == Status::Pointer && QVMS_E_INVALIDARG == Status::InvalidArg &&
              QVMS_E_NOINTERFACE == Status::NoInterface && QVMS_E_INVALIDOPERATION == Status::InvalidOperation &&
              QVMS_E_OUTOFMEMORY == Status::OutOfMemory && QVMS_E_FAIL == Status::Fail);

// Relies on the joining of adjacent literals, so the argument must be a string literal such as
// u"QueryInterface", not a variable.
#define QV_ENTRY(method) u"`anonymous-namespace'::CManifestSynchronizerImpl::" method

bool SameGuid(const QVGUID& a, const QVGUID& b) noexcept { return std::memcmp(&a, &b, sizeof(QVGUID)) == 0; }

// A null string from the host is the empty string.
std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// The paths are copied, so the configuration holds no pointer into the host's record once the call
// returns.
QVManifestSynchronizerConfig ConfigOf(const ManifestSynchronizerConfigParams93& params)
{
    QVManifestSynchronizerConfig config;
    config.LocalFilesPath = Text(params.LocalFilesPath);
    config.TraceLogFilePath = Text(params.TraceLogFilePath);
    config.TraceVerbosity = static_cast<QVCore::Diagnostics::SourceLevels>(params.TraceVerbosity);
    config.TraceLogMaxFileCount = params.TraceLogMaxFileCount;
    config.TraceLogMaxSize = params.TraceLogMaxSize;
    return config;
}

// Lives on the heap and is counted: CreateManifestSynchronizer makes it, and the Release that
// reaches zero deletes it. Both interfaces are overridden once, so either face works on the same
// count and the same synchronizer. Until one of the initializing methods succeeds, the methods
// that need the synchronizer fail through the throw in Synchronizer().
class CManifestSynchronizerImpl final : public IManifestSynchronizer92, public IManifestSynchronizer93 {
public:
    CManifestSynchronizerImpl() = default;
    // A copy would carry a second count for the same references.
    CManifestSynchronizerImpl(const CManifestSynchronizerImpl&) = delete;
    CManifestSynchronizerImpl& operator=(const CManifestSynchronizerImpl&) = delete;

    // The face that riid names, or null: IUnknown is answered with the 93 face.
    void* FaceOf(const QVGUID& riid) noexcept
    {
        // The casts matter because the result travels as void*: the two bases sit at different
        // addresses in the object, and the host turns the pointer back into exactly the interface
        // it asked for. Answering IUnknown with one fixed face keeps its address the same for the
        // object's whole life, as COM identity requires.
        if (SameGuid(riid, IID_IManifestSynchronizer93) || SameGuid(riid, QVManifestSync::IID_IUnknown))
            return static_cast<IManifestSynchronizer93*>(this);
        if (SameGuid(riid, IID_IManifestSynchronizer92))
            return static_cast<IManifestSynchronizer92*>(this);
        return nullptr;
    }

    QVHRESULT QueryInterface(const QVGUID* riid, void** ppv) override
    {
        // Checked ahead of 'riid' so that the out pointer can be cleared first; a null 'riid' then
        // still leaves null behind.
        if (!ppv)
            return QV_REFUSE_ARGUMENT(u"'ppv' is null.", ObjectMethod);
        *ppv = nullptr;
        if (!riid)
            return QV_REFUSE_ARGUMENT(u"'riid' is null.", ObjectMethod);
        return QVBoundary::RunGuarded(QV_ENTRY(u"QueryInterface"), [&]() -> HRESULT {
            void* face = FaceOf(*riid);
            if (!face)
                return Status::NoInterface;
            // Counted once a face is found, so an unknown identifier leaves the count alone. Each
            // successful call owes one Release.
            AddRef();
            *ppv = face;
            return Status::Ok;
        });
    }

    // fetch_add returns the value before the addition, so a count of 1 becomes 2 and 2 is
    // returned.
    uint32_t AddRef() override { return m_count.fetch_add(1) + 1; }

    uint32_t Release() override
    {
        // The new count is worked out from the value that fetch_sub returns, not read again: with
        // two threads releasing, exactly one sees zero. It is kept in a local because m_count no
        // longer exists after the delete.
        const uint32_t count = m_count.fetch_sub(1) - 1;
        if (count == 0) {
            // Ends the synchronizer while the rest of the object is still whole.
            m_synchronizer.reset();
            delete this;
        }
        return count;
    }

    QVHRESULT InitializeFromConfigFile(const char16_t* configurationFilePath, const char16_t* manifestFilePath) override
    {
        if (!configurationFilePath)
            return QV_REFUSE_ARGUMENT(u"'configurationFilePath' is null.", ObjectMethod);
        if (!manifestFilePath)
            return QV_REFUSE_ARGUMENT(u"'manifestFilePath' is null.", ObjectMethod);
        return QVBoundary::RunGuarded(QV_ENTRY(u"InitializeFromConfigFile"), [&]() -> HRESULT {
            // Parsing comes before the swap inside Replace, so a configuration that fails to parse
            // leaves an earlier synchronizer in use.
            Replace(CQVManifestSynchronizer::ParseSynchronizerConfig(configurationFilePath), manifestFilePath);
            return Status::Ok;
        });
    }

    // Serves hosts built against the older record. It may be called again on an initialized
    // object, which then gets a new synchronizer.
    QVHRESULT Initialize(const ManifestSynchronizerConfigParams92* configParams,
                         const char16_t* manifestFilePath) override
    {
        if (!configParams)
            return QV_REFUSE_ARGUMENT(u"'configParams' is null.", ObjectMethod);
        if (!manifestFilePath)
            return QV_REFUSE_ARGUMENT(u"'manifestFilePath' is null.", ObjectMethod);
        // The braces below fill the 93 record by position: verbosity, log path, file count, size
        // limit, local path. The 92 record has its fields in another order, so they are picked by
        // name. The limit of 0 shows up in the log listener as a maximum size of -1.
        return QVBoundary::RunGuarded(QV_ENTRY(u"Initialize"), [&]() -> HRESULT {
            // The 92 record reads as a 93 one with a single log file and no size limit.
            Replace(ConfigOf({configParams->TraceVerbosity, configParams->TraceLogFilePath, 1, 0,
                              configParams->LocalFilesPath}),
                    manifestFilePath);
            return Status::Ok;
        });
    }

    // Differs from the 92 overload in taking the file count and size limit from the host; both end
    // in Replace.
    QVHRESULT Initialize(const ManifestSynchronizerConfigParams93* configParams,
                         const char16_t* manifestFilePath) override
    {
        if (!configParams)
            return QV_REFUSE_ARGUMENT(u"'configParams' is null.", ObjectMethod);
        if (!manifestFilePath)
            return QV_REFUSE_ARGUMENT(u"'manifestFilePath' is null.", ObjectMethod);
        return QVBoundary::RunGuarded(QV_ENTRY(u"Initialize"), [&]() -> HRESULT {
            Replace(ConfigOf(*configParams), manifestFilePath);
            return Status::Ok;
        });
    }

    // The out pointer is cleared before the guarded part, so a failure from there on leaves null
    // and never a stale address. On success the host owns the block and frees it with QVLocalFree.
    QVHRESULT GetManifestComponentDescriptors(ManifestComponentDescBlock** descriptors) override
    {
        if (!descriptors)
            return QV_REFUSE_ARGUMENT(u"'descriptors' is null.", ObjectMethod);
        *descriptors = nullptr;
        return QVBoundary::RunGuarded(QV_ENTRY(u"GetManifestComponentDescriptors"), [&]() -> HRESULT {
            // Synchronizer() is called inside the guard because it throws on an object that was
            // not initialized.
            ManifestComponentDescBlock* block =
                QVBoundary::WriteManifestComponentDescBlock(Synchronizer().GetManifestComponentDescriptors());
            // Methods of the object report this as an HRESULT, where the flat functions return
            // ENOMEM.
            if (!block)
                return Status::OutOfMemory;
            *descriptors = block;
            return Status::Ok;
        });
    }

    // 'localFilePath' may be null and is then passed on as an empty string; the component
    // identifier may not.
    QVHRESULT GetLocalFileSyncInfo(const char16_t* manifestComponentIdentifier, const char16_t* localFilePath,
                                   LocalFileSyncInfoBlock** info) override
    {
        if (!info)
            return QV_REFUSE_ARGUMENT(u"'info' is null.", ObjectMethod);
        *info = nullptr;
        if (!manifestComponentIdentifier)
            return QV_REFUSE_ARGUMENT(u"'manifestComponentIdentifier' is null.", ObjectMethod);
        return QVBoundary::RunGuarded(QV_ENTRY(u"GetLocalFileSyncInfo"), [&]() -> HRESULT {
            LocalFileSyncInfoBlock* block = QVBoundary::WriteLocalFileSyncInfoBlock(
                Synchronizer().GetLocalFileSyncInfo(manifestComponentIdentifier, Text(localFilePath)));
            if (!block)
                return Status::OutOfMemory;
            *info = block;
            return Status::Ok;
        });
    }

    // There is no out parameter, so the returned status is the whole answer.
    QVHRESULT SyncLocalFileFromVersionDiffFiles(const char16_t* manifestComponentIdentifier,
                                                const char16_t* localFilePath) override
    {
        if (!manifestComponentIdentifier)
            return QV_REFUSE_ARGUMENT(u"'manifestComponentIdentifier' is null.", ObjectMethod);
        return QVBoundary::RunGuarded(QV_ENTRY(u"SyncLocalFileFromVersionDiffFiles"), [&]() -> HRESULT {
            Synchronizer().SyncLocalFileFromVersionDiffFiles(manifestComponentIdentifier, Text(localFilePath));
            return Status::Ok;
        });
    }

    // The result starts at 0, so a call that fails after that point also reads as not valid. The
    // return value tells a failed check from a negative one.
    QVHRESULT IsLocalFileSignatureValid(const char16_t* manifestComponentIdentifier, const char16_t* localFilePath,
                                        uint16_t* result) override
    {
        if (!result)
            return QV_REFUSE_ARGUMENT(u"'result' is null.", ObjectMethod);
        *result = 0;
        if (!manifestComponentIdentifier)
            return QV_REFUSE_ARGUMENT(u"'manifestComponentIdentifier' is null.", ObjectMethod);
        return QVBoundary::RunGuarded(QV_ENTRY(u"IsLocalFileSignatureValid"), [&]() -> HRESULT {
            *result = Synchronizer().IsLocalFileSignatureValid(manifestComponentIdentifier, Text(localFilePath)) ? 1 : 0;
            return Status::Ok;
        });
    }

    // Sets the first reference on a new object, before any other holder can exist.
    void SetCount(uint32_t count) noexcept { m_count.store(count); }

private:
    // Private, so the object cannot be made on the stack or deleted from outside; Release is the
    // way to end it.
    ~CManifestSynchronizerImpl() = default;

    // Throws instead of returning null, so call it inside a RunGuarded lambda.
    CQVManifestSynchronizer& Synchronizer() const
    {
        if (!m_synchronizer)
            throw QVCore::CInvalidOperationException(u"Not initialized", QV_THROW_SITE);
        return *m_synchronizer;
    }

    // The old synchronizer goes only once the new one exists; a failed construction keeps it.
    void Replace(QVManifestSynchronizerConfig config, const char16_t* manifestFilePath)
    {
        // A throw here leaves before the swap, with m_synchronizer untouched.
        auto fresh = std::make_unique<CQVManifestSynchronizer>(std::move(config), Text(manifestFilePath));
        // After the swap 'fresh' holds the old synchronizer, or null the first time, and destroys
        // it on leaving the method.
        m_synchronizer.swap(fresh);
    }

    // Null until an initializing method has succeeded.
    std::unique_ptr<CQVManifestSynchronizer> m_synchronizer;
    // Starts at zero; CreateManifestSynchronizer sets it to 1 before the object is handed out.
    std::atomic<uint32_t> m_count{0};
};

} // namespace

extern "C" QVMS_API QVHRESULT CreateManifestSynchronizer(const QVGUID* riid, void** ppv)
{
    if (!ppv)
        return QV_REFUSE_ARGUMENT(u"Null argument passed to CreateManifestSynchronizer.", CreateObject);
    if (!riid)
        return QV_REFUSE_ARGUMENT(u"Null argument passed to CreateManifestSynchronizer.", CreateObject);
    return QVBoundary::RunGuarded(u"CreateManifestSynchronizer", [&]() -> HRESULT {
        auto* object = new CManifestSynchronizerImpl();
        // FaceOf does not count, unlike QueryInterface, so the first reference is set by hand
        // below.
        void* face = object->FaceOf(*riid);
        if (!face) {
            *ppv = nullptr;
            // The destructor is private, so the unwanted object goes the normal way: a count of 1,
            // then the Release that brings it to zero.
            object->SetCount(1);
            object->Release();
            return Status::NoInterface;
        }
        // The caller holds this one reference; a single Release with no AddRef before it returns
        // 0.
        object->SetCount(1);
        *ppv = face;
        return Status::Ok;
    });
}

// Frees what DefaultAllocate took from malloc. Null is accepted, and the null return lets a host
// clear its pointer in the same statement.
extern "C" QVMS_API void* QVLocalFree(void* block)
{
    std::free(block);
    return nullptr;
}
