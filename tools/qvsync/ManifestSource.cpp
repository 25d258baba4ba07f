#include "qvsync/ManifestSource.h"

#include "qvsync/Cli.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvsync {

using qvtool::ToolError;

namespace {

// A manifest is text of modest size; a server that sends more is not followed.
constexpr uint64_t kMaxManifestBytes = 64ull << 20;

bool IsWeb(const std::string& s)
{
    return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

void CheckLocalFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw ToolError("cannot read the manifest '" + path + "': " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw ToolError("the manifest '" + path + "' is a folder");
    if (!S_ISREG(st.st_mode))
        throw ToolError("the manifest '" + path + "' is not a regular file");
}

} // namespace

ManifestSource::ManifestSource(const std::string& source, Transfer& transfer) : m_source(source)
{
    if (IsWeb(source)) {
        m_remote = true;
        MemorySink body;
        transfer.Fetch(source, kMaxManifestBytes, false, body, "manifest");
        // An anonymous file in memory: the library reads a path, and nothing outlives the run.
        m_memoryFd = ::memfd_create("qvsync-manifest", MFD_CLOEXEC);
        if (m_memoryFd < 0)
            throw ToolError(std::string("cannot hold the manifest in memory: ") + std::strerror(errno));
        const std::string& text = body.Text();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_memoryFd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw ToolError(std::string("cannot hold the manifest in memory: ") + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
        m_path = "/proc/self/fd/" + std::to_string(m_memoryFd);
    } else if (const auto local = LocalPathOfFileUri(source)) {
        m_path = *local;
    } else if (source.rfind("file:", 0) == 0) {
        throw ToolError("'" + source + "' is no local file address (file:///PATH)");
    } else {
        m_path = source;
    }
    if (!m_remote)
        CheckLocalFile(m_path);
    m_manifest = std::make_unique<fileSynchronization::CDownloadManifest>(qvtool::Widen(m_path));
}

ManifestSource::~ManifestSource()
{
    if (m_memoryFd >= 0)
        ::close(m_memoryFd);
}

} // namespace qvsync
