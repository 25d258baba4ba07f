/*
 * Turns an old buffer into a new one by driving a C patch engine over streams in memory. The
 * constructor loads the engine, opens a channel and starts the patch file; ApplyPatches then takes
 * the single entry through start, apply, finish and free, finishes the file and closes the
 * channel. Each step can fail in two ways: by a nonzero result, or by an error reported to the
 * status callback, which is parked per thread and rethrown after the call returns. The channel,
 * file header and stream descriptors are shared between the two phases.
 */
#include <qvmanifestsync/BufferPatcher.h>

#include "core/base/Format.h"
#include "patching/MemoryStream.h"
#include "patching/PatchEngine.h"

#include <cstring>
#include <exception>

namespace fileSynchronization {

const char16_t* CBufferPatchException::KindName() const { return u"fileSynchronization::CBufferPatchException"; }

CBufferPatchException::CBufferPatchException(int32_t code, std::u16string message, QVCore::CThrowSite site)
    : CException(code, std::move(message), std::move(site))
{
}

namespace {

// The exception that the status callback raised during the engine call in progress. The engine
// is C: the exception waits here and leaves once the call has returned, instead of unwinding
// through it.
thread_local std::exception_ptr t_statusException;

// Called right after an engine call and before its result is tested, so the callback's detailed
// error wins over the general one for the same failure.
void RethrowStatusException()
{
    if (t_statusException) {
        // The slot is emptied before the throw; otherwise the next engine call on this thread
        // would appear to fail with this old error.
        std::exception_ptr e = std::move(t_statusException);
        t_statusException = nullptr;
        std::rethrow_exception(e);
    }
}

constexpr uint32_t kStreamKind = QVPATCH_STREAM_CALLBACKS;
// The container part limit: no result larger than this is allocated.
constexpr uint64_t kMaxResultSize = 2ull * 1024 * 1024 * 1024;

} // namespace

// The descriptors hold the addresses of the accessor members, so an impl must stay where it was
// built. CBufferPatcher keeps it on the heap for its whole life.
class CBufferPatcher::impl {
public:
    explicit impl(std::vector<uint8_t> patchContent);
    ~impl();
    std::vector<uint8_t> ApplyPatches(const std::vector<uint8_t>& prePatchedBuffer);

    static void* RtPatchApplyStatusCallback(uint32_t id, void* param);

private:
    void CloseChannel() noexcept;
    void FillDescriptor(QVPatchStream& descriptor, detail::BufferAccessor& accessor);

    std::vector<uint8_t> m_patchContentBuf;
    detail::MemoryStream m_oldStream;
    detail::MemoryStream m_newStream;
    detail::MemoryStream m_patchStream;
    detail::BufferAccessor m_oldAccessor;
    detail::BufferAccessor m_newAccessor;
    detail::BufferAccessor m_patchAccessor;
    QVPatchStream m_oldDescriptor{};
    QVPatchStream m_newDescriptor{};
    QVPatchStream m_patchDescriptor{};
    const detail::PatchEngine* m_engine = nullptr;
    // Null once closed, which is what lets CloseChannel run more than once.
    QVPatchChannel m_channel = nullptr;
    QVPatchFileHeader m_fileHeader{};
    bool m_applied = false;
};

// Ignores everything but errors. For an error, param is read as an array of two strings; a null
// array or a null string becomes empty text. Throwing and catching on the spot yields an
// exception_ptr, and a failure while formatting the message is caught the same way, so nothing
// unwinds into the engine.
void* CBufferPatcher::impl::RtPatchApplyStatusCallback(uint32_t id, void* param)
{
    if (id != QVPATCH_STATUS_ERROR)
        return nullptr;
    const auto* texts = static_cast<const char16_t* const*>(param);
    const char16_t* what = texts && texts[0] ? texts[0] : u"";
    const char16_t* detail = texts && texts[1] ? texts[1] : u"";
    try {
        throw CBufferPatchException(
            2,
            QVCore::Format(u"Patching failed because RTPatch apply failed. Contact PocketSoft/RTPatch support: '%ls' - '%ls'.",
                           what, detail),
            QV_THROW_SITE);
    } catch (...) {
        // The first error is the one the caller sees.
        if (!t_statusException)
            t_statusException = std::current_exception();
    }
    return nullptr;
}

// Sets the patch size as length for whichever stream is passed; ApplyPatches puts the real sizes
// into the old and new descriptors before doEntryRaw gets them. The memset leaves memory null
// until a buffer is assigned.
void CBufferPatcher::impl::FillDescriptor(QVPatchStream& descriptor, detail::BufferAccessor& accessor)
{
    std::memset(&descriptor, 0, sizeof(descriptor));
    descriptor.size = QVPATCH_STREAM_SIZE;
    descriptor.kind = kStreamKind;
    descriptor.context = &accessor;
    descriptor.read = &detail::ReadStream;
    descriptor.write = &detail::WriteStream;
    descriptor.seek = &detail::SeekStream;
    descriptor.length = m_patchContentBuf.size();
}

CBufferPatcher::impl::impl(std::vector<uint8_t> patchContent) : m_patchContentBuf(std::move(patchContent))
{
    if (m_patchContentBuf.empty())
        throw QVCore::CArgumentException(u"m_patchContentBuf", u"", QV_THROW_SITE);

    int32_t loadError = 0;
    m_engine = detail::LoadPatchEngine(loadError);
    if (!m_engine)
        throw QVWin32::CWin32Exception(loadError, u"Required file expapply.dll not found", QV_THROW_SITE);
    // Whatever open() throws leaves here as a CWin32Exception. A CException passes on its own
    // error code; anything else becomes Status::Fail.
    try {
        m_channel = m_engine->open();
    } catch (const QVCore::CException& e) {
        throw QVWin32::CWin32Exception(e.GetErrorCode(),
                                       u"Exception thrown while invoking expapply.dll function ExaPatchApplyOpen()",
                                       QV_THROW_SITE);
    } catch (...) {
        throw QVWin32::CWin32Exception(QVCore::Status::Fail,
                                       u"Exception thrown while invoking expapply.dll function ExaPatchApplyOpen()",
                                       QV_THROW_SITE);
    }
    if (!m_channel)
        throw CBufferPatchException(-1, u"Failed to open RTPatch apply channel", QV_THROW_SITE);

    // A constructor that throws does not get its destructor run, so from here on the open channel
    // has to be closed by the catch block below.
    try {
        // Old and new point nowhere until ApplyPatches gives them buffers; their callbacks see
        // an empty stream meanwhile.
        m_patchStream = {m_patchContentBuf.data(), 0, m_patchContentBuf.size(), false};
        m_oldAccessor = detail::MakeAccessor(m_oldStream);
        m_newAccessor = detail::MakeAccessor(m_newStream);
        m_patchAccessor = detail::MakeAccessor(m_patchStream);
        FillDescriptor(m_oldDescriptor, m_oldAccessor);
        FillDescriptor(m_newDescriptor, m_newAccessor);
        FillDescriptor(m_patchDescriptor, m_patchAccessor);
        // The engine reads the patch in place; the callbacks serve engines that do not.
        m_patchDescriptor.memory = m_patchContentBuf.data();

        t_statusException = nullptr;
        const int32_t result = m_engine->startFile(m_channel, &m_patchDescriptor, &m_fileHeader, 128, 128,
                                                   &RtPatchApplyStatusCallback, nullptr);
        RethrowStatusException();
        if (result != 0)
            throw CBufferPatchException(result, u"Failed to init Apply from patchDataStream", QV_THROW_SITE);
    } catch (...) {
        CloseChannel();
        throw;
    }
}

CBufferPatcher::impl::~impl() { CloseChannel(); }

// Reached from the constructor's catch block, from the end of ApplyPatches and from the
// destructor. After the first close the others find null and do nothing.
void CBufferPatcher::impl::CloseChannel() noexcept
{
    if (m_channel) {
        m_engine->close(m_channel);
        m_channel = nullptr;
    }
}

std::vector<uint8_t> CBufferPatcher::impl::ApplyPatches(const std::vector<uint8_t>& prePatchedBuffer)
{
    if (m_applied)
        throw QVCore::CInvalidOperationException(u"ApplyPatches runs once per patcher", QV_THROW_SITE);
    // Set before any engine call, so a failed attempt uses up the patcher as well; a retry needs a
    // new one.
    m_applied = true;

    // Declared first and therefore destroyed last: on every way out, the entry is freed and the
    // streams are detached before the channel closes.
    struct ChannelCloser {
        impl& self;
        ~ChannelCloser() { self.CloseChannel(); }
    } closer{*this};

    if (m_fileHeader.entryCount != 1)
        throw CBufferPatchException(-1, u"Unexpected number of patch targets not 1", QV_THROW_SITE);

    QVPatchEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    t_statusException = nullptr;
    int32_t result = m_engine->startEntry(m_channel, &m_patchDescriptor, &m_fileHeader, &entry,
                                          &RtPatchApplyStatusCallback, nullptr);
    RethrowStatusException();
    if (result != 0)
        throw CBufferPatchException(result, u"Failed to apply patches at Start Entry", QV_THROW_SITE);

    // Frees the parsed entry when a later step throws. It is created only after startEntry has
    // succeeded, so a failed start does not reach it.
    struct EntryFreer {
        const detail::PatchEngine* engine;
        QVPatchEntry* entry;
        ~EntryFreer()
        {
            if (entry)
                engine->freeParsedEntry(entry);
        }
    } freer{m_engine, &entry};

    // The null tests protect the two reads of fileSize that follow.
    if (entry.oldFileCount != 1 || entry.newFileCount != 1 || !entry.oldFiles || !entry.newFiles)
        throw CBufferPatchException(-1, u"Unexpected number of files in patch entry info", QV_THROW_SITE);
    const uint64_t oldSize = entry.oldFiles->fileSize;
    const uint64_t newSize = entry.newFiles->fileSize;
    // The sizes must match exactly: a patch whose entry records 1000 old bytes rejects a buffer of
    // 999 or 1001.
    if (prePatchedBuffer.size() != oldSize)
        throw QVCore::CArgumentOutOfRangeException(u"prePatchedBuffer", u"<null>", u"Invalid buffer size",
                                                   QV_THROW_SITE);
    // An engine other than ours might pass on any size; never allocate past the part limit.
    if (newSize > kMaxResultSize)
        throw CBufferPatchException(-1, u"Failed to apply patches at Start Entry", QV_THROW_SITE);

    // The old stream is read-only: the caller's bytes are never written to.
    m_oldStream = {const_cast<uint8_t*>(prePatchedBuffer.data()), 0, oldSize, false};
    m_oldDescriptor.length = oldSize;
    m_oldDescriptor.memory = const_cast<uint8_t*>(prePatchedBuffer.data());

    // Sized once, because the stream and the descriptor keep its data pointer; resizing it before
    // the detacher runs would leave them dangling. A newSize of exactly 2147483648 still gets
    // here, one byte more does not.
    std::vector<uint8_t> patched(static_cast<size_t>(newSize));
    m_newStream = {patched.data(), 0, newSize, true};
    m_newDescriptor.length = newSize;
    m_newDescriptor.memory = patched.data();

    // The streams and descriptors are members and outlive both buffers. Being declared after
    // patched, this runs before patched is destroyed when a step throws, so no member is left
    // pointing at freed memory.
    struct StreamDetacher {
        impl& self;
        ~StreamDetacher()
        {
            self.m_oldStream = {};
            self.m_newStream = {};
            self.m_oldDescriptor.memory = nullptr;
            self.m_newDescriptor.memory = nullptr;
        }
    } detacher{*this};

    t_statusException = nullptr;
    result = m_engine->doEntryRaw(m_channel, &m_patchDescriptor, &m_fileHeader, &entry, &m_oldDescriptor,
                                  &m_newDescriptor, &RtPatchApplyStatusCallback, nullptr);
    RethrowStatusException();
    if (result != 0)
        throw CBufferPatchException(result, u"Failed to apply patches at Do Entry Raw", QV_THROW_SITE);

    // The status slot needs no reset here: the RethrowStatusException call above either threw or
    // found it empty.
    result = m_engine->finishEntry(m_channel, &m_patchDescriptor, &m_fileHeader, &entry, &RtPatchApplyStatusCallback,
                                   nullptr, 1);
    RethrowStatusException();
    if (result != 0)
        throw CBufferPatchException(result, u"Failed to apply patches at Finish Entry", QV_THROW_SITE);

    // Disarmed before the explicit call, so that if freeing reports an error and the throw below
    // unwinds, the entry is not freed a second time.
    freer.entry = nullptr;
    result = m_engine->freeParsedEntry(&entry);
    if (result != 0)
        throw CBufferPatchException(result, u"Failed to apply patches at Free Parsed Entry", QV_THROW_SITE);

    result = m_engine->finishFile(m_channel, &m_fileHeader, 1, &RtPatchApplyStatusCallback, nullptr);
    RethrowStatusException();
    if (result != 0)
        throw CBufferPatchException(result, u"Failed to apply patches at Finish File", QV_THROW_SITE);

    // Reached only when each step returned 0 and no error was parked; a partly written result is
    // not handed out.
    return patched;
}

// Engine loading and the start of the patch file happen here, so a missing engine or an unreadable
// patch shows up at construction, not in ApplyPatches.
CBufferPatcher::CBufferPatcher(std::vector<uint8_t> patchContent)
    : m_impl(std::make_unique<impl>(std::move(patchContent)))
{
}

// Defined here, where impl is complete, because unique_ptr needs the full type to delete it.
CBufferPatcher::~CBufferPatcher() = default;

std::vector<uint8_t> CBufferPatcher::ApplyPatches(const std::vector<uint8_t>& prePatchedBuffer)
{
    return m_impl->ApplyPatches(prePatchedBuffer);
}

} // namespace fileSynchronization
