// Byte streams: files, growable memory, and read-only views of borrowed or shared bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QVCore::IO {

enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

class CStream {
public:
    virtual ~CStream() = default;
    CStream() = default;
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    // Reads up to count bytes; returns how many were read (0 at the end).
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Writes all count bytes or raises.
    virtual void Write(const void* buffer, size_t count) = 0;
    // Returns the new position.
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
    virtual int64_t GetPosition() const = 0;
    virtual int64_t GetLength() const = 0;
    virtual bool CanRead() const = 0;
    virtual bool CanWrite() const = 0;
    virtual bool CanSeek() const = 0;
    virtual void Flush() {}

    // Reads until count bytes are in or the stream ends; returns how many were read.
    size_t GreedyRead(void* buffer, size_t count);
    // Reads the rest of the stream; raises CInvalidOperationException beyond maxBytes.
    std::vector<uint8_t> ReadToEnd(size_t maxBytes = SIZE_MAX);
    // Copies the rest of this stream into target in chunks of chunkSize bytes.
    void CopyTo(CStream& target, size_t chunkSize = 64 * 1024);
};

enum class FileMode { Open, Create, CreateNew, OpenOrCreate, Append };
enum class FileAccess { Read = 1, Write = 2, ReadWrite = 3 };

class CFileStream final : public CStream {
public:
    // Raises QVWin32::CWin32Exception with the Win32 form of the system error. The open never
    // waits: a folder, a FIFO or a socket is refused as access denied.
    CFileStream(const std::u16string& path, FileMode mode, FileAccess access);
    ~CFileStream() override;

    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetPosition() const override;
    int64_t GetLength() const override;
    bool CanRead() const override { return m_access != FileAccess::Write; }
    bool CanWrite() const override { return m_access != FileAccess::Read; }
    bool CanSeek() const override { return true; }
    // Flushes to the file system and then to the disk.
    void Flush() override;
    const std::u16string& GetPath() const noexcept { return m_path; }
    int GetDescriptor() const noexcept { return m_fd; }
    // False for a device, which a caller that wants a document may refuse.
    bool IsRegularFile() const noexcept { return m_regular; }

private:
    std::u16string m_path;
    FileAccess m_access;
    int m_fd = -1;
    bool m_regular = false;
};

// A growable in-memory stream that owns its bytes.
class CMemoryStream final : public CStream {
public:
    CMemoryStream() = default;
    explicit CMemoryStream(std::vector<uint8_t> initial) : m_data(std::move(initial)) {}

    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    int64_t GetLength() const override { return static_cast<int64_t>(m_data.size()); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }
    bool CanSeek() const override { return true; }

    const std::vector<uint8_t>& GetBuffer() const noexcept { return m_data; }
    std::vector<uint8_t> TakeBuffer() noexcept
    {
        m_position = 0;
        return std::move(m_data);
    }

private:
    std::vector<uint8_t> m_data;
    size_t m_position = 0;
};

// A read-only stream over bytes that the caller keeps alive.
class CReadOnlyRefMemoryStream final : public CStream {
public:
    CReadOnlyRefMemoryStream(const void* data, size_t size) noexcept
        : m_data(static_cast<const uint8_t*>(data)), m_size(size)
    {
    }

    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    int64_t GetLength() const override { return static_cast<int64_t>(m_size); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    bool CanSeek() const override { return true; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

// A read-only stream over bytes that it keeps alive itself, through their owner.
class CReadOnlySharedMemoryStream final : public CStream {
public:
    CReadOnlySharedMemoryStream(const void* data, size_t size, std::shared_ptr<const void> owner) noexcept
        : m_owner(std::move(owner)), m_view(data, size)
    {
    }
    explicit CReadOnlySharedMemoryStream(std::vector<uint8_t> bytes)
        : CReadOnlySharedMemoryStream(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)))
    {
    }

    size_t Read(void* buffer, size_t count) override { return m_view.Read(buffer, count); }
    void Write(const void* buffer, size_t count) override { m_view.Write(buffer, count); }
    int64_t Seek(int64_t offset, SeekOrigin origin) override { return m_view.Seek(offset, origin); }
    int64_t GetPosition() const override { return m_view.GetPosition(); }
    int64_t GetLength() const override { return m_view.GetLength(); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    bool CanSeek() const override { return true; }

private:
    explicit CReadOnlySharedMemoryStream(const std::shared_ptr<const std::vector<uint8_t>>& bytes) noexcept
        : CReadOnlySharedMemoryStream(bytes->data(), bytes->size(), bytes)
    {
    }

    std::shared_ptr<const void> m_owner;
    CReadOnlyRefMemoryStream m_view;
};

} // namespace QVCore::IO
