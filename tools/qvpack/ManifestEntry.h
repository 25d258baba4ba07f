// Download manifest entries made from the files they point at, and the check of a manifest
// against those files.
#pragma once

#include <qvmanifestsync/core/DateTime.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qvpack {

struct ManifestEntryOptions {
    std::string key;
    // The whole file, as published.
    std::string file;
    // Its address; empty: baseUri followed by the file's name.
    std::string uri;
    std::string baseUri;
    // Empty: the file's name, its type detected, its version read from it.
    std::string name;
    std::string type;
    std::string version;
    std::optional<std::string> date;
    // "FILE" or "FILE=URI" per delta file, in any order.
    std::vector<std::string> deltas;
};

struct ManifestEntry {
    // The file element, indented for a files section.
    std::string xml;
    std::string version;
    size_t deltaCount = 0;
};

// Reads the version, size and SHA-256 digest of the file and, for each delta, its versions from
// its change manifest and its size; the deltas must form one unbroken rising chain that ends at
// the file's version, or such a chain with direct deltas beside it, each of which leads on.
// Failures raise qvtool::ToolError or the library's exceptions.
ManifestEntry MakeManifestEntry(const ManifestEntryOptions& options);

// A manifest with the entries in one files section, and an expiry when one is given; it is
// loaded back before this returns.
void WriteManifest(const std::string& path, const std::vector<ManifestEntry>& entries, const QVCore::CDateTime& timestamp,
                   const std::optional<QVCore::CDateTime>& expires = std::nullopt);

struct ManifestCheck {
    std::string text;
    size_t problems = 0;
};

// Loads the manifest and checks what it says against every file that can be found: file://
// URIs, or the last segment of the URI's path in dir when dir is given; and its signature.
ManifestCheck CheckManifest(const std::string& path, const std::string& dir);

} // namespace qvpack
