// The staging folder: where qvsync keeps what it downloads, inside the folder of the local
// copies, under names it chooses. One qvsync at a time works in it (it is locked); nothing it
// writes lands anywhere else until it replaces a local copy.
#pragma once

#include "qvsync/Transfer.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qvsync {

// The names qvsync gives its downloads: readable, and different for any address, size or
// version that differs, so that two deltas never share a file.
std::string DeltaStagingName(const std::string& key, const std::string& fromVersion, const std::string& toVersion,
                             const std::string& uri, uint64_t size);
std::string WholeFileStagingName(const std::string& key, const std::string& version, const std::string& uri,
                                 uint64_t size);

// A download under way: NAME.part, with NAME.part.meta holding its address, its size and the
// server's validators, so that a later run can continue it.
class PartialDownload final : public DownloadSink {
public:
    ~PartialDownload() override;
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    uint64_t Held() const override { return m_held; }
    std::string IfRange() const override;
    void Start(bool fromZero, const Validators& validators) override;
    void Append(const char* data, size_t size) override;

    // Flushes the bytes to disk and gives the file its final name; returns its path. Every
    // write, flush and rename error raises qvtool::ToolError.
    std::string Complete();

private:
    friend class Staging;
    PartialDownload(std::string folder, std::string name, std::string uri, uint64_t size);
    void WriteMeta() const;

    std::string m_folder;
    std::string m_name;
    std::string m_uri;
    uint64_t m_size = 0;
    int m_fd = -1;
    uint64_t m_held = 0;
    Validators m_validators;
};

class Staging {
public:
    static constexpr const char* kFolderName = ".qvsync";

    // The staging folder of localFolder, locked for this process; created when create is true,
    // else null when there is none. Another qvsync holding it raises qvtool::ToolError.
    static std::unique_ptr<Staging> Open(const std::string& localFolder, bool create);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::string& Folder() const { return m_folder; }
    std::string PathOf(const std::string& name) const;

    // True when a finished download of that name with exactly size bytes is here.
    bool HasComplete(const std::string& name, uint64_t size) const;
    // The partial download of that name, continued when it was of the same address and size,
    // else started empty.
    std::unique_ptr<PartialDownload> Begin(const std::string& name, const std::string& uri, uint64_t size);
    // Removes the download of that name, finished or not; returns the files removed.
    std::vector<std::string> Remove(const std::string& name);
    // Removes every file whose download name is not in keep; returns the files removed.
    std::vector<std::string> RemoveAllBut(const std::set<std::string>& keep);

    // Moves the finished download of that name over target (same file system), crash-safe: the
    // file is flushed, renamed, and the target's folder flushed; errors raise qvtool::ToolError.
    // The new file gets the old one's permissions, else 0644.
    void Install(const std::string& name, const std::string& target);

private:
    Staging(std::string folder, int lockFd) : m_folder(std::move(folder)), m_lockFd(lockFd) {}

    std::string m_folder;
    int m_lockFd = -1;
};

} // namespace qvsync
