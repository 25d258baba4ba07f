// Downloads with libcurl (file://, http:// and https:// only) into a file, bounded by the size
// that the manifest announces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qvsync {

// A file beside its final place that disappears unless it is kept.
class TempFile {
public:
    // Creates an empty, owner-only file named ".<stem>.part-XXXXXX" in dir.
    TempFile(const std::string& dir, const std::string& stem);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& Path() const { return m_path; }
    int Descriptor() const { return m_fd; }
    // Flushes and closes the file, then renames it to target (replacing it) and flushes the folder.
    void MoveTo(const std::string& target);
    // Closes it without removing it (it is then the caller's to remove).
    void Close();

private:
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};

class Downloader {
public:
    // progress: draw a bar on standard error for each download.
    explicit Downloader(bool progress);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Writes the resource at uri into file. More than maxBytes bytes, a failed transfer or an
    // HTTP status of 400 or above raise qvtool::ToolError with what went wrong. Returns the
    // number of bytes written.
    uint64_t Fetch(const std::string& uri, TempFile& file, uint64_t maxBytes, const std::string& label);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qvsync
