#include "qvsync/ManifestSource.h"

#include "qvsync/Cli.h"
#include "qvsync/Fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

namespace qvsync {

using qvtool::ToolError;

namespace {

// A manifest is text of modest size; a server that sends more is not followed.
constexpr uint64_t kMaxManifestBytes = 64ull << 20;

bool IsWeb(const std::string& s)
{
    return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

// The local file of a source that is no web address.
std::string LocalPath(const std::string& source)
{
    if (const auto local = LocalPathOfFileUri(source))
        return *local;
    if (source.rfind("file:", 0) == 0)
        throw ToolError("'" + source + "' is no local file address (file:///PATH)");
    return source;
}

// The bytes of a plain local file of at most limit bytes; nothing when it does not exist and
// missingIsAbsent. what names it in errors ("the manifest", "the manifest signature").
std::optional<std::string> ReadLocal(const std::string& path, uint64_t limit, const std::string& what,
                                     bool missingIsAbsent)
{
    // Without blocking: opening a FIFO would wait for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno == ENOENT && missingIsAbsent)
            return std::nullopt;
        throw ToolError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        throw ToolError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw ToolError(what + " '" + path + "' is a folder");
    if (!S_ISREG(st.st_mode))
        throw ToolError(what + " '" + path + "' is not a regular file");
    const auto tooLarge = [&] {
        return ToolError(what + " '" + path + "' is larger than the " + std::to_string(limit) + " bytes allowed for it");
    };
    if (static_cast<uint64_t>(st.st_size) > limit)
        throw tooLarge();
    // The bytes are counted as they come: the file may grow after fstat.
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ToolError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
        if (n == 0)
            return bytes;
        if (bytes.size() + static_cast<size_t>(n) > limit)
            throw tooLarge();
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

// The signature over the web; nothing when the server says there is none (404, 410).
std::optional<std::string> FetchSignature(const std::string& address, Transfer& transfer)
{
    MemorySink body;
    try {
        transfer.Fetch(address, fileSynchronization::kMaxManifestSignatureSize, false, body, "manifest signature");
    } catch (const TransferError& e) {
        if (e.httpStatus == 404 || e.httpStatus == 410)
            return std::nullopt;
        throw ToolError(std::string("cannot fetch the manifest signature: ") + e.what());
    }
    return body.Text();
}

std::span<const uint8_t> Bytes(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string SignatureAddress(const std::string& source)
{
    if (!IsWeb(source) && !LocalPathOfFileUri(source))
        return source + ".p7s";
    const std::string address = source.substr(0, source.find('#'));
    const size_t query = address.find('?');
    if (query == std::string::npos)
        return address + ".p7s";
    return address.substr(0, query) + ".p7s" + address.substr(query);
}

std::string CanonicalAddress(const std::string& source)
{
    if (IsWeb(source))
        return source;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(LocalPath(source), ec);
    if (ec)
        throw ToolError("cannot tell where the manifest '" + source + "' is: " + ec.message());
    return absolute.lexically_normal().string();
}

ManifestSource::ManifestSource(const std::string& source, Transfer& transfer, const AdmitManifest& admit)
    : m_source(source), m_address(CanonicalAddress(source)), m_remote(IsWeb(source))
{
    std::string text;
    std::optional<std::string> signature;
    if (m_remote) {
        MemorySink body;
        transfer.Fetch(source, kMaxManifestBytes, false, body, "manifest");
        text = body.Text();
        signature = FetchSignature(SignatureAddress(source), transfer);
    } else {
        const std::string path = LocalPath(source);
        text = *ReadLocal(path, kMaxManifestBytes, "the manifest", false);
        signature = ReadLocal(path + ".p7s", fileSynchronization::kMaxManifestSignatureSize, "the manifest signature",
                              true);
    }
    std::optional<std::span<const uint8_t>> signatureBytes;
    if (signature)
        signatureBytes = Bytes(*signature);
    m_signature = fileSynchronization::VerifyManifestSignature(Bytes(text), signatureBytes);
    admit(m_signature);
    m_manifest = std::make_unique<fileSynchronization::CDownloadManifest>(
        fileSynchronization::CDownloadManifest::FromBytes(Bytes(text).data(), text.size()));

    // An anonymous file in memory for the library, which reads a path: the bytes just verified,
    // never the file again, and nothing outlives the run.
    m_memoryFd = ::memfd_create("qvsync-manifest", MFD_CLOEXEC);
    if (m_memoryFd < 0)
        throw ToolError(std::string("cannot hold the manifest in memory: ") + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_memoryFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            ::close(m_memoryFd);
            m_memoryFd = -1;
            throw ToolError(std::string("cannot hold the manifest in memory: ") + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    m_path = "/proc/self/fd/" + std::to_string(m_memoryFd);
}

ManifestSource::~ManifestSource()
{
    if (m_memoryFd >= 0)
        ::close(m_memoryFd);
}

} // namespace qvsync
