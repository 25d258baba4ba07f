// The download manifest of a run and its detached signature (ADDRESS.p7s): read from files, or
// fetched from the web into memory (never into a file that a failure or a kill could leave
// behind), the signature verified over the very bytes that are then loaded, once.
#pragma once

#include "qvsync/Transfer.h"

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/ManifestSignature.h>

#include <functional>
#include <memory>
#include <string>

namespace qvsync {

// Decides on the signature's verdict before the manifest is loaded; raises to refuse it.
using AdmitManifest = std::function<void(const fileSynchronization::ManifestSignatureInfo&)>;

class ManifestSource {
public:
    // source: a path, a file:// address (both local), or an http:// or https:// address
    // (remote). The signature is looked for at SignatureAddress(source) in the same way; only
    // a missing local file or HTTP 404 or 410 mean that there is none, and any other failure
    // is an error, so that a blocked request never passes for an unsigned manifest. Raises
    // qvtool::ToolError, what admit raises, or the library's error for a manifest that does not
    // load.
    ManifestSource(const std::string& source, Transfer& transfer, const AdmitManifest& admit);
    ~ManifestSource();
    ManifestSource(const ManifestSource&) = delete;
    ManifestSource& operator=(const ManifestSource&) = delete;

    // As given on the command line.
    const std::string& Source() const { return m_source; }
    // What the freshness state knows it by (CanonicalAddress).
    const std::string& Address() const { return m_address; }
    // Fetched over the web: its addresses may lead to the web only.
    bool IsRemote() const { return m_remote; }
    // Where the library reads it: the bytes that were verified, held in memory.
    const std::string& Path() const { return m_path; }
    const fileSynchronization::ManifestSignatureInfo& Signature() const { return m_signature; }
    const fileSynchronization::CDownloadManifest& Manifest() const { return *m_manifest; }

private:
    std::string m_source;
    std::string m_address;
    bool m_remote = false;
    std::string m_path;
    int m_memoryFd = -1;
    fileSynchronization::ManifestSignatureInfo m_signature;
    std::unique_ptr<fileSynchronization::CDownloadManifest> m_manifest;
};

// Where the detached signature of the manifest at source lies: ".p7s" added to the path (of a
// web address, before its query; its fragment dropped, as it is never sent).
std::string SignatureAddress(const std::string& source);

// One name per manifest for the freshness state: a web address as given, a local manifest
// (a path or a file:// address) as its absolute path, "." and ".." resolved lexically.
std::string CanonicalAddress(const std::string& source);

} // namespace qvsync
