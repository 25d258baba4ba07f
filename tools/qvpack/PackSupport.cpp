/*
 * Turns command-line operands and option text into the values that the qvpack commands work with,
 * and reports failures in the tool's own terms. Paths are widened for the library's file calls.
 * ReadText and ReadCertificates build on ReadBytes, and LoadSigner builds on both. Text that does
 * not parse raises UsageError, while unusable files raise ToolError or the library's own
 * exception. Only the two write helpers give "-" a meaning; a caller that accepts it as input runs
 * the operand through InputPath first.
 */
#include "qvpack/PackSupport.h"

#include "qvsync/Cli.h"

#include "core/base/Convert.h"
#include "core/io/File.h"
#include "opc/VersionedContainer.h"

#include <qvmanifestsync/DownloadManifest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvpack {

using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::UsageError;
using qvtool::Widen;

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    return QVCore::IO::CFile::ReadAllBytes(Widen(path));
}

std::string ReadText(const std::string& path)
{
    const auto bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    if (!IsStandardStream(path)) {
        QVCore::IO::CFile::WriteAllBytes(Widen(path), bytes);
        return;
    }
    // The flush is part of the check: output may sit in the stdio buffer, so a full disk or closed
    // pipe can show up only there. Empty input passes, since 0 items written equals a size of 0.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        throw ToolError(std::string("cannot write standard output: ") + std::strerror(errno));
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    if (IsStandardStream(path))
        WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    else
        QVCore::IO::CFile::WriteAllBytes(Widen(path), text.data(), text.size());
}

int64_t FileSize(const std::string& path)
{
    return QVCore::IO::CFile::GetSize(Widen(path));
}

std::vector<QVCore::Security::Cryptography::CX509Certificate> ReadCertificates(const std::string& path)
{
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    const std::string text = ReadText(path);
    std::vector<QVCore::Security::Cryptography::CX509Certificate> certificates;
    size_t at = 0;
    // Each pass cuts one block, markers included, and resumes after its end marker, so text
    // between blocks is ignored. A begin marker with no end marker stops the scan and keeps the
    // certificates found so far.
    while ((at = text.find(begin, at)) != std::string::npos) {
        const size_t stop = text.find(end, at);
        if (stop == std::string::npos)
            break;
        certificates.emplace_back(Widen(text.substr(at, stop + end.size() - at)));
        at = stop + end.size();
    }
    return certificates;
}

Producer::SigningIdentity LoadSigner(const qvtool::Args& args)
{
    using namespace QVCore::Security::Cryptography;
    const std::string keyPath = args.Required("key");
    const std::string certPath = args.Required("cert");
    Producer::SigningIdentity identity;
    identity.key = CPrivateKey::FromPem(ReadText(keyPath));
    const auto certificates = ReadCertificates(certPath);
    // This check must precede the two lines below, because front() and begin() + 1 are undefined
    // on an empty vector. With exactly one certificate the chain is simply empty.
    if (certificates.empty())
        throw ToolError("no certificate in '" + certPath + "'");
    identity.certificate = certificates.front();
    identity.chain.assign(certificates.begin() + 1, certificates.end());
    return identity;
}

QVCore::CVersion ParseVersion(const std::string& text)
{
    const auto version = QVCore::CVersion::TryParse(Widen(text));
    if (!version)
        throw UsageError("'" + text + "' is not a version (2 to 4 numbers separated by dots)");
    return *version;
}

QVCore::CDateTime ParseDate(const std::optional<std::string>& text)
{
    if (!text)
        return QVCore::CDateTime::UtcNow();
    // Both the normalising and the exact parse can throw the library's exception; either becomes a
    // usage error that quotes the text as typed.
    try {
        const auto normalised = fileSynchronization::CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(Widen(*text));
        return QVCore::CDateTime::ParseExact(normalised, u"O");
    } catch (const QVCore::CException&) {
        throw UsageError("'" + *text + "' is not a date (yyyy-MM-ddTHH:mm:ssZ)");
    }
}

std::vector<uint8_t> ParseHex(const std::string& text)
{
    auto digit = [&](char c) -> int {
        const int value = QVCore::CConvert::HexDigitValue(c);
        if (value < 0)
            throw UsageError("'" + text + "' is not hex");
        return value;
    };
    if (text.size() % 2)
        throw UsageError("'" + text + "' is not hex");
    std::vector<uint8_t> bytes;
    // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167. The even-length
    // check above keeps text[i + 1] inside the text, and empty text gives no bytes.
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

QVCore::CVersion ContainerVersion(const std::string& path)
{
    Opc::COpc container(Widen(path), [](const auto&) { return true; }, true);
    return container.GetContainerVersion();
}

} // namespace qvpack
