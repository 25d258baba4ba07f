// What is in a file that the system reads: parts, versions, signatures, change sets.
#pragma once

#include <qvmanifestsync/core/Version.h>

#include <string>
#include <utility>

namespace qvpack {

enum class FileKind { Patch, Encoded, Container, Package, Manifest, Zip, Other };

// By content, not by name.
FileKind DetectKind(const std::string& path);

// The manifest type name for a file: VersionedContainer, SignedPackage, CompressedXml, Binary
// (a PE image) or Unknown.
std::string DetectedFileType(const std::string& path);

// The versions of a delta container's change manifest (its digests are checked, any signer).
std::pair<QVCore::CVersion, QVCore::CVersion> DeltaVersions(const std::string& path);

// A report of the file in text, or one JSON object.
std::string Inspect(const std::string& path, bool json);

} // namespace qvpack
