// The download manifest of a run: read from a file, or fetched from the web into memory (never
// into a file that a failure or a kill could leave behind), and loaded once.
#pragma once

#include "qvsync/Transfer.h"

#include <qvmanifestsync/DownloadManifest.h>

#include <memory>
#include <string>

namespace qvsync {

class ManifestSource {
public:
    // source: a path, a file:// address (both local), or an http:// or https:// address
    // (remote). Raises qvtool::ToolError, or the library's error for a manifest that does not
    // load.
    ManifestSource(const std::string& source, Transfer& transfer);
    ~ManifestSource();
    ManifestSource(const ManifestSource&) = delete;
    ManifestSource& operator=(const ManifestSource&) = delete;

    // As given on the command line.
    const std::string& Source() const { return m_source; }
    // Fetched over the web: its addresses may lead to the web only.
    bool IsRemote() const { return m_remote; }
    // Where the library reads it: the file itself, or the fetched copy held in memory.
    const std::string& Path() const { return m_path; }
    const fileSynchronization::CDownloadManifest& Manifest() const { return *m_manifest; }

private:
    std::string m_source;
    bool m_remote = false;
    std::string m_path;
    int m_memoryFd = -1;
    std::unique_ptr<fileSynchronization::CDownloadManifest> m_manifest;
};

} // namespace qvsync
