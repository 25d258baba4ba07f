// Signature-file parsers: read a signed file far enough to hand out its signature entries and
// the byte ranges that its digest leaves out.
#pragma once

#include "core/io/Stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// (file offset, length) of bytes that the image digest skips.
struct ExcludedRange {
    uint32_t offset = 0;
    uint32_t length = 0;
    friend bool operator==(const ExcludedRange&, const ExcludedRange&) = default;
};

class CSigFileParserInterface {
public:
    virtual ~CSigFileParserInterface();
    virtual std::vector<ExcludedRange> GetExcludedRanges() const = 0;
    // Why no digest of the file can be trusted to cover what runs (the signature sits where the
    // file's own bytes belong), or the empty text.
    virtual std::u16string GetLayoutProblem() const { return {}; }

    // Stays open for the parser's lifetime; the digest reads through it.
    std::unique_ptr<QVCore::IO::CFileStream> m_file;
    // Each accepted certificate-table entry, whole (8-byte WIN_CERTIFICATE header included).
    std::vector<std::vector<uint8_t>> m_signatureEntries;

protected:
    // Opens the file for reading; failures raise the stream's exception.
    explicit CSigFileParserInterface(const std::u16string& path);
    // Reads the file already opened.
    explicit CSigFileParserInterface(std::unique_ptr<QVCore::IO::CFileStream> file) : m_file(std::move(file)) {}
};

// The optional header's bytes as read (SizeOfOptionalHeader of them).
class CPEOptionalHeader {
public:
    explicit CPEOptionalHeader(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    virtual ~CPEOptionalHeader() = default;
    // Position of the CheckSum field inside the header.
    virtual size_t GetCheckSumField() const { return 64; }
    const std::vector<uint8_t>& GetHeaderBytes() const noexcept { return m_bytes; }
    // Nothing when the header is too short to hold the field.
    virtual std::optional<uint32_t> GetNumberOfRvaAndSizes() const = 0;
    // Position of the data directory inside the header.
    virtual size_t GetDataDirectory() const = 0;

protected:
    std::optional<uint32_t> U32At(size_t at) const;
    std::vector<uint8_t> m_bytes;
};

class CPEOptionalHeader32 final : public CPEOptionalHeader {
public:
    using CPEOptionalHeader::CPEOptionalHeader;
    std::optional<uint32_t> GetNumberOfRvaAndSizes() const override { return U32At(92); }
    size_t GetDataDirectory() const override { return 96; }
};

class CPEOptionalHeader64 final : public CPEOptionalHeader {
public:
    using CPEOptionalHeader::CPEOptionalHeader;
    std::optional<uint32_t> GetNumberOfRvaAndSizes() const override { return U32At(108); }
    size_t GetDataDirectory() const override { return 112; }
};

class CPESecurityEntryParser final : public CSigFileParserInterface {
public:
    // Opens and parses; a malformed image raises QVCore::CInvalidOperationException.
    explicit CPESecurityEntryParser(const std::u16string& path);
    // Over a file already opened: everything is read from that one open.
    explicit CPESecurityEntryParser(std::unique_ptr<QVCore::IO::CFileStream> file);
    ~CPESecurityEntryParser() override;

    // (CheckSum, 4), (security entry, 8), (certificate table, bytes read).
    std::vector<ExcludedRange> GetExcludedRanges() const override;
    // A certificate table must start on an 8-byte boundary at or after the end of the headers
    // and of every section's raw data, and run to the end of the file: anywhere else its bytes,
    // which the digest skips, could be code or data of the image.
    std::u16string GetLayoutProblem() const override { return m_layoutProblem; }

    uint32_t GetCheckSumOffset() const noexcept { return m_checkSumOffset; }
    uint32_t GetSecurityEntryOffset() const noexcept { return m_securityEntryOffset; }
    uint32_t GetCertificateTableOffset() const noexcept { return m_certificateTableOffset; }
    uint32_t GetCertificateTableSize() const noexcept { return m_certificateTableSize; }
    bool IsPE32Plus() const noexcept;

private:
    void GetDOSHeader();
    void GetPECOFFHeader();
    void GetOptionalHeader();
    void ParseCertificateTable(const std::vector<uint8_t>& table);
    void CheckCertificateTablePlacement(uint64_t fileLength);
    void Parse();

    std::vector<uint8_t> m_dosHeader;
    uint32_t m_peHeaderOffset = 0;
    std::vector<uint8_t> m_fileHeader;
    uint32_t m_optionalHeaderOffset = 0;
    uint32_t m_checkSumOffset = 0;
    uint32_t m_securityEntryOffset = 0;
    uint32_t m_certificateTableOffset = 0;
    uint32_t m_certificateTableSize = 0;
    std::unique_ptr<CPEOptionalHeader> m_optionalHeader;
    std::u16string m_layoutProblem;
};

namespace SigFileParserClassFactory {
// A parser for the file when its format is one we read (a PE image: "MZ"), else none; supported
// says which. Opening failures raise the stream's exception; a malformed image raises
// CInvalidOperationException.
std::unique_ptr<CSigFileParserInterface> CreateSigFileParser(const std::u16string& path, bool& supported);
} // namespace SigFileParserClassFactory
