/*
 * Downloads an address into a temporary file and puts the finished file in place by a rename.
 * TempFile owns the file and its descriptor, and Downloader::Fetch writes to that descriptor
 * through libcurl callbacks that share a Transfer record. The caller creates a TempFile, fetches
 * into it and then calls MoveTo; without a successful move, the destructor deletes the file. The
 * path is also held in a global buffer, so that a signal handler can delete it when the program is
 * interrupted.
 */
#include "qvsync/Download.h"

#include "qvsync/Cli.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvsync {

using qvtool::ToolError;

namespace {

std::string Errno(const std::string& what, const std::string& path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

// Flushes the folder, so that a rename in it survives a crash. Best effort: a folder that cannot
// be opened is passed over silently.
void SyncFolder(const std::string& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The download under way, removed when the user interrupts the program.
char g_partialPath[4096];

// Uses only unlink and _exit, which may be called from a signal handler; exit would run
// destructors and flush streams in an unknown state. SIGINT is 2, so the status is 130, as shells
// report it.
extern "C" void RemovePartialAndExit(int signal)
{
    if (g_partialPath[0])
        ::unlink(g_partialPath);
    ::_exit(128 + signal);
}

// Sets the path that the handler deletes; an empty one disarms it. There is a single buffer, so
// one download is watched at a time.
void WatchPartial(const std::string& path)
{
    // A static initialiser runs once, so the handlers are installed by the first call only.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = &RemovePartialAndExit;
        ::sigemptyset(&action.sa_mask);
        for (const int s : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(s, &action, nullptr);
        return true;
    }();
    (void)installed;
    // The signals are held back during the copy; otherwise the handler could run on a half-written
    // path and delete the wrong file.
    sigset_t block, previous;
    ::sigemptyset(&block);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaddset(&block, s);
    ::sigprocmask(SIG_BLOCK, &block, &previous);
    // The terminating zero must fit too, so 4095 bytes is the longest path watched; a longer one
    // is not watched at all.
    if (path.size() < sizeof g_partialPath)
        std::memcpy(g_partialPath, path.c_str(), path.size() + 1);
    else
        g_partialPath[0] = '\0';
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

TempFile::TempFile(const std::string& dir, const std::string& stem)
{
    // mkostemp replaces the six X characters in this very string, so the path is taken from it
    // only after the call. Creating the file in dir lets a rename within that folder stay on one
    // file system.
    std::string pattern = (std::filesystem::path(dir) / ("." + stem + ".part-XXXXXX")).string();
    m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (m_fd < 0)
        throw ToolError(Errno("cannot create a download file in", dir));
    m_path = pattern;
    WatchPartial(m_path);
}

TempFile::~TempFile()
{
    WatchPartial("");
    if (m_fd >= 0)
        ::close(m_fd);
    // Runs after a failed download or move too, so no partial file stays behind.
    if (!m_kept && !m_path.empty())
        ::unlink(m_path.c_str());
}

void TempFile::Close()
{
    if (m_fd >= 0) {
        ::fsync(m_fd);
        ::close(m_fd);
        // Marks the descriptor as closed, so that the destructor does not close a number that may
        // since belong to another file.
        m_fd = -1;
    }
}

void TempFile::MoveTo(const std::string& target)
{
    // Flushed here with its result checked, since Close ignores the result of its own flush. Data
    // that did not reach the disk must not replace the target.
    if (m_fd >= 0 && ::fsync(m_fd) != 0)
        throw ToolError(Errno("cannot flush", m_path));
    // mkostemp creates the file for its owner alone; the mode is widened before the rename, so the
    // target does not appear with the narrow one.
    Close();
    ::chmod(m_path.c_str(), 0644);
    if (::rename(m_path.c_str(), target.c_str()) != 0)
        throw ToolError(Errno("cannot move the download to", target));
    // Only after the rename has succeeded: until then, the destructor must still delete the file.
    m_kept = true;
    WatchPartial("");
    SyncFolder(std::filesystem::path(target).parent_path().string());
}

struct Downloader::Impl {
    CURL* curl = nullptr;
    bool progress = false;
};

namespace {

// What the callbacks and Fetch share for one transfer. The two failure flags record why WriteBody
// stopped, which libcurl's own result code cannot tell.
struct Transfer {
    int fd = -1;
    uint64_t written = 0;
    uint64_t maxBytes = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    qvtool::Progress* bar = nullptr;
};

size_t WriteBody(char* data, size_t size, size_t count, void* context)
{
    auto& t = *static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    // Checked before writing, so the file does not grow past the limit: with 90 of 100 bytes
    // written, a block of 16 is refused whole. Returning less than was offered makes libcurl
    // abort.
    if (t.written + bytes > t.maxBytes) {
        t.tooLarge = true;
        return 0;
    }
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(t.fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            t.writeFailed = true;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    t.written += bytes;
    return bytes;
}

int OnProgress(void* context, curl_off_t, curl_off_t now, curl_off_t, curl_off_t)
{
    auto& t = *static_cast<Transfer*>(context);
    if (t.bar)
        t.bar->Update(static_cast<uint64_t>(now));
    // Any other value would make libcurl abort the transfer.
    return 0;
}

} // namespace

Downloader::Downloader(bool progress) : m_impl(std::make_unique<Impl>())
{
    // Global initialisation runs once per process, however many Downloaders are made.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw ToolError(std::string("libcurl does not start: ") + curl_easy_strerror(init));
    m_impl->curl = curl_easy_init();
    if (!m_impl->curl)
        throw ToolError("libcurl does not start");
    m_impl->progress = progress;
}

Downloader::~Downloader()
{
    if (m_impl->curl)
        curl_easy_cleanup(m_impl->curl);
}

// Returns the bytes written, which may be fewer than maxBytes; only the upper limit is enforced
// here.
uint64_t Downloader::Fetch(const std::string& uri, TempFile& file, uint64_t maxBytes, const std::string& label)
{
    CURL* curl = m_impl->curl;
    // Clears the previous call's options, including pointers to its local variables, but keeps
    // open connections for reuse.
    curl_easy_reset(curl);
    qvtool::Progress bar(label, maxBytes, m_impl->progress);
    Transfer transfer;
    transfer.fd = file.Descriptor();
    transfer.maxBytes = maxBytes;
    transfer.bar = &bar;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, uri.c_str());
    // Addresses come from the manifest: only these schemes, and redirects only to the web ones.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "file,http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Makes HTTP statuses of 400 and above fail, so that an error page is not saved as the
    // download.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // Gives up after 60 seconds below one byte a second. There is no limit on the total time, so a
    // slow but moving download can finish.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // Stops early when the server announces too large a size; WriteBody enforces the limit when
    // none is announced.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "qvsync/1.0");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode rc = curl_easy_perform(curl);
    bar.Finish();
    // The flags are examined before rc, which would report a refused block only as a general write
    // error.
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw ToolError(uri + " is larger than the " + std::to_string(maxBytes) + " bytes that the manifest announces");
    if (transfer.writeFailed)
        throw ToolError(Errno("cannot write", file.Path()));
    if (rc != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_HTTP_RETURNED_ERROR && status)
            throw ToolError(uri + ": HTTP status " + std::to_string(status));
        // The error buffer is more specific, but it can be empty; then the general text for the
        // code is used.
        throw ToolError(uri + ": " + (*error ? error : curl_easy_strerror(rc)));
    }
    return transfer.written;
}

} // namespace qvsync
