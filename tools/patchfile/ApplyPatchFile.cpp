#include "patchfile/ApplyPatchFile.h"

#include "qvsync/Cli.h"

#include "core/io/File.h"

#include <QVPatchApply.h>
#include <qvmanifestsync/core/Exception.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtool {

namespace {

std::string Errno(const std::string& what, const std::string& path, int err)
{
    return what + " '" + path + "': " + std::strerror(err);
}

// A whole input file, mapped read-only where it can be (no copy, no fresh memory), else read;
// one larger than limit is refused before it is read. (A mapped file that another process cuts
// short meanwhile ends this one: these are the publisher's own files.)
class InputFile {
public:
    InputFile(const std::string& path, uint64_t limit)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw ToolError(Errno("cannot open", path, errno));
        struct stat st{};
        const bool examined = ::fstat(fd, &st) == 0;
        const int err = errno;
        if (examined && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
            ::close(fd);
            throw ToolError("'" + path + "' is larger than a patch may describe");
        }
        if (examined && S_ISREG(st.st_mode) && st.st_size > 0) {
            // Not populated: the engine's hash of the old bytes runs on a thread of its own and
            // faults the pages in beside the decoder, where populating them first made every
            // apply wait (3 to 5 ms on a 9 MB file here).
            void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                m_map = map;
                m_size = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
        if (!examined)
            throw ToolError(Errno("cannot examine", path, err));
        // A pipe, or a file that cannot be mapped, is read whole.
        if (!m_map && (!S_ISREG(st.st_mode) || st.st_size > 0)) {
            m_copy = QVCore::IO::CFile::ReadAllBytes(Widen(path), static_cast<size_t>(limit));
            m_size = m_copy.size();
        }
    }
    ~InputFile()
    {
        if (m_map)
            ::munmap(m_map, m_size);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    uint8_t* Data() const { return m_map ? static_cast<uint8_t*>(m_map) : const_cast<uint8_t*>(m_copy.data()); }
    size_t Size() const { return m_size; }

private:
    void* m_map = nullptr;
    std::vector<uint8_t> m_copy;
    size_t m_size = 0;
};

// Writes chunks to a file on a thread of its own, in the order given, so that the kernel's copy
// of the new bytes overlaps the engine's work; a few chunks wait at most.
class BackgroundWriter {
public:
    explicit BackgroundWriter(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~BackgroundWriter() { Finish(); }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues a copy of the bytes; false once a write has failed.
    bool Put(const void* data, size_t count)
    {
        std::vector<uint8_t> chunk;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait(hold, [&] { return m_queue.size() < kDepth || m_error != 0; });
            if (m_error != 0)
                return false;
            if (!m_spare.empty()) {
                chunk = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        chunk.assign(bytes, bytes + count);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_queue.push_back(std::move(chunk));
        }
        m_changed.notify_all();
        return true;
    }

    // Waits until everything queued is written: 0, or the errno of the first failed write.
    int Finish()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_closing = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_error;
    }

private:
    static constexpr size_t kDepth = 4;

    void Run()
    {
        for (;;) {
            std::vector<uint8_t> chunk;
            {
                std::unique_lock<std::mutex> hold(m_lock);
                m_changed.wait(hold, [&] { return !m_queue.empty() || m_closing; });
                if (m_queue.empty())
                    return;
                chunk = std::move(m_queue.front());
                m_queue.pop_front();
            }
            const int error = m_error == 0 ? WriteAll(chunk) : 0;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                if (error != 0)
                    m_error = error;
                m_spare.push_back(std::move(chunk));
            }
            m_changed.notify_all();
        }
    }

    int WriteAll(const std::vector<uint8_t>& chunk) const
    {
        for (size_t done = 0; done < chunk.size();) {
            const ssize_t n = ::write(m_fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? errno : EIO;
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    const int m_fd;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_queue;
    std::vector<std::vector<uint8_t>> m_spare;
    bool m_closing = false;
    int m_error = 0; // written by the thread under m_lock, read once it has stopped
    std::thread m_thread; // last: starts once the members above are made
};

// Where the new bytes go, in order: a new file beside the (resolved) OUT that replaces it on
// Commit, or standard output, or an OUT that is no regular file, written in place.
class OutputFile {
public:
    explicit OutputFile(const std::string& operand) : m_name(operand)
    {
        if (operand == "-") {
            m_fd = STDOUT_FILENO;
            return;
        }
        m_target = Narrow(QVCore::IO::CFile::ResolveSymbolicLink(Widen(operand)));
        struct stat st{};
        const bool exists = ::stat(m_target.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            m_fd = ::open(m_target.c_str(), O_WRONLY | O_CLOEXEC);
            if (m_fd < 0)
                throw ToolError(Errno("cannot open", operand, errno));
            m_ownFd = true;
            return;
        }
        const std::filesystem::path target(m_target);
        const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
        for (int attempt = 0; m_fd < 0; ++attempt) {
            uint64_t random = 0;
            if (::getrandom(&random, sizeof(random), 0) != sizeof(random))
                random ^= static_cast<uint64_t>(::getpid()) << 20 ^ static_cast<uint64_t>(attempt);
            char suffix[24];
            std::snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(random));
            m_temporary = folder + "/." + target.filename().string() + suffix;
            // 0666 as any new file, less the umask; an OUT that exists keeps its mode below.
            m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (m_fd < 0 && (errno != EEXIST || attempt == 8))
                throw ToolError(Errno("cannot make a file beside", operand, errno));
        }
        m_ownFd = true;
        if (exists) {
            try {
                QVCore::IO::CFile::SetOwnership(Widen(m_temporary), QVCore::IO::CFile::GetOwnership(Widen(m_target)));
            } catch (...) {
                Abandon();
                throw;
            }
        }
    }
    ~OutputFile() { Abandon(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The engine's new stream: written in order through these callbacks.
    QVPatchStream Stream(uint64_t length)
    {
        m_writer.emplace(m_fd);
        QVPatchStream s;
        std::memset(&s, 0, sizeof(s));
        s.size = QVPATCH_STREAM_SIZE;
        s.kind = QVPATCH_STREAM_CALLBACKS;
        s.context = this;
        s.read = [](void*, void*, uint32_t, uint32_t*) -> int32_t { return 1; };
        s.write = &Write;
        s.seek = &Seek;
        s.length = length;
        return s;
    }

    // 0, or the errno of the first write that failed (once every queued write is done).
    int WriteError() { return m_writer ? m_writer->Finish() : 0; }

    // The new file is whole: flushed and, when it was made beside OUT, renamed over it.
    void Commit()
    {
        if (const int err = WriteError())
            throw ToolError(Errno("cannot write", m_name, err));
        if (m_temporary.empty()) {
            if (m_fd != STDOUT_FILENO && ::fsync(m_fd) != 0 && errno != EINVAL)
                throw ToolError(Errno("cannot flush", m_name, errno));
            return;
        }
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0)
            throw ToolError(Errno("cannot write", m_name, errno));
        // Flushes the file, renames it over OUT, flushes the folder.
        QVCore::IO::CFile::Move(Widen(m_temporary), Widen(m_target), true);
        m_temporary.clear();
    }

private:
    static int32_t Write(void* context, const void* buffer, uint32_t count, uint32_t* transferred)
    {
        auto* self = static_cast<OutputFile*>(context);
        if (!self->m_writer->Put(buffer, count))
            return 1;
        self->m_position += count;
        *transferred = count;
        return 0;
    }

    // The engine writes in order: it only ever asks for the place it has reached.
    static int32_t Seek(void* context, uint64_t offset, uint32_t, uint64_t* position)
    {
        auto* self = static_cast<OutputFile*>(context);
        *position = self->m_position;
        return offset == self->m_position ? 0 : 1;
    }

    void Abandon() noexcept
    {
        m_writer.reset();
        if (m_ownFd && m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (!m_temporary.empty())
            ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }

    std::string m_name;
    std::string m_target;
    std::string m_temporary;
    int m_fd = -1;
    bool m_ownFd = false;
    uint64_t m_position = 0;
    std::optional<BackgroundWriter> m_writer;
};

QVPatchStream InMemory(uint8_t* bytes, size_t size)
{
    QVPatchStream s;
    std::memset(&s, 0, sizeof(s));
    s.size = QVPATCH_STREAM_SIZE;
    s.kind = QVPATCH_STREAM_CALLBACKS;
    s.memory = bytes;
    s.length = size;
    return s;
}

// The engine's texts for the failure it reports, in the order it reports them.
thread_local std::string t_engineTexts;

void* KeepStatus(uint32_t id, void* param)
{
    const auto* texts = static_cast<const char16_t* const*>(param);
    if (id == QVPATCH_STATUS_ERROR && texts && t_engineTexts.empty())
        t_engineTexts = Narrow(texts[0] ? texts[0] : u"") + " (" + Narrow(texts[1] ? texts[1] : u"") + ")";
    return nullptr;
}

[[noreturn]] void EngineFailed(const char* step, int32_t code)
{
    std::string text = std::string("the patch engine could not apply the patch: ") + step + " returned " +
                       std::to_string(code);
    if (!t_engineTexts.empty())
        text += ": " + t_engineTexts;
    throw ToolError(text);
}

uint64_t Apply(const std::string& oldPath, const std::string& patchPath, const std::string& outPath)
{
    // No patch describes old bytes past the engine's limit; a patch itself may be a little larger.
    const InputFile oldFile(oldPath, QVPATCH_MAX_FILE_SIZE);
    const InputFile patchFile(patchPath, SIZE_MAX);
    QVPatchStream patch = InMemory(patchFile.Data(), patchFile.Size());
    QVPatchStream old = InMemory(oldFile.Data(), oldFile.Size());

    struct Channel {
        QVPatchChannel handle = ExaPatchApplyOpen();
        QVPatchEntry entry{};
        ~Channel()
        {
            ExaPatchApplyFreeParsedEntry(&entry);
            ExaPatchApplyClose(handle);
        }
    } channel;
    if (!channel.handle)
        throw ToolError("the patch engine could not open a channel");
    t_engineTexts.clear();
    QVPatchFileHeader header{};
    if (const int32_t rc = ExaPatchApplyStartFile(channel.handle, &patch, &header, 0, 0, &KeepStatus, nullptr))
        EngineFailed("StartFile", rc);
    if (header.entryCount != 1)
        throw ToolError("the patch holds " + std::to_string(header.entryCount) + " entries, not one");
    if (const int32_t rc = ExaPatchApplyStartEntry(channel.handle, &patch, &header, &channel.entry, &KeepStatus, nullptr))
        EngineFailed("StartEntry", rc);
    if (channel.entry.oldFileCount != 1 || channel.entry.newFileCount != 1)
        throw ToolError("the patch entry does not make one file from one file");
    const uint64_t newSize = channel.entry.newFiles->fileSize;
    if (channel.entry.oldFiles->fileSize != oldFile.Size())
        throw ToolError("'" + oldPath + "' holds " + std::to_string(oldFile.Size()) + " bytes, the patch expects " +
                        std::to_string(channel.entry.oldFiles->fileSize));

    OutputFile out(outPath);
    QVPatchStream fresh = out.Stream(newSize);
    if (const int32_t rc = ExaPatchApplyDoEntryRaw(channel.handle, &patch, &header, &channel.entry, &old, &fresh,
                                                   &KeepStatus, nullptr)) {
        if (out.WriteError())
            throw ToolError(Errno("cannot write", outPath, out.WriteError()));
        EngineFailed("DoEntryRaw", rc);
    }
    if (const int32_t rc =
            ExaPatchApplyFinishEntry(channel.handle, &patch, &header, &channel.entry, &KeepStatus, nullptr, 1))
        EngineFailed("FinishEntry", rc);
    if (const int32_t rc = ExaPatchApplyFinishFile(channel.handle, &header, 1, &KeepStatus, nullptr))
        EngineFailed("FinishFile", rc);
    out.Commit();
    return newSize;
}

} // namespace

uint64_t ApplyPatchFile(const std::string& oldPath, const std::string& patchPath, const std::string& outPath)
{
    // The file calls raise the library's exceptions; both tools report them as their own failure.
    try {
        return Apply(oldPath, patchPath, outPath);
    } catch (const QVCore::CException& e) {
        throw ToolError(OneLine(Narrow(e.GetErrorMessage())));
    }
}

} // namespace qvtool
