// Small file, text and value helpers of the qvpack commands.
#pragma once

#include "core/x509/X509Certificate.h"
#include "producer/SigningIdentity.h"
#include "qvsync/Cli.h"

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Version.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvpack {

using qvtool::InputPath;
// "-" as an output operand: the bytes go to standard output.
inline bool IsStandardStream(const std::string& operand) { return operand == "-"; }

std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
// "-" writes to standard output.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteTextFile(const std::string& path, const std::string& text);
int64_t FileSize(const std::string& path);

// Every certificate of a PEM file, in file order.
std::vector<QVCore::Security::Cryptography::CX509Certificate> ReadCertificates(const std::string& path);

// The signing identity of --key (a PEM key file) and --cert (a PEM file whose first certificate
// is the signer's and whose others travel with the signature as its chain).
Producer::SigningIdentity LoadSigner(const qvtool::Args& args);

// Usage errors for text that is not a version, a date or hex.
QVCore::CVersion ParseVersion(const std::string& text);
// Round-trip text (offsets and a missing fraction are accepted); none: now.
QVCore::CDateTime ParseDate(const std::optional<std::string>& text);
std::vector<uint8_t> ParseHex(const std::string& text);
std::string Hex(const std::vector<uint8_t>& bytes);

// The version of a versioned container, opened with its digests checked (any signer).
QVCore::CVersion ContainerVersion(const std::string& path);

using qvtool::OneLine;

} // namespace qvpack
