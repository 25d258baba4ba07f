/*
 * Reads the headers of a PE file from a stream and finds its certificate table, so that signatures
 * can be extracted and the image hashed without the bytes that signing changes. Parse runs from
 * the constructors, and its header steps must keep their order: the DOS header gives the position
 * of the PE header, which gives the offset and size of the optional header, which locates the
 * certificate table. Broken headers throw, while a bad table yields fewer entries or a layout
 * problem that makes the digest refuse the file.
 */
#include "signature/SigFileParser.h"

#include "core/base/ByteReader.h"
#include "core/base/Format.h"
#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>

using QVCore::CByteReader;
using QVCore::CInvalidOperationException;
using QVCore::Diagnostics::TraceEventType;

namespace {

constexpr size_t DosHeaderSize = 64;
constexpr size_t FileHeaderSize = 24; // signature and IMAGE_FILE_HEADER
constexpr uint16_t DosSignature = 0x5A4D;
constexpr uint32_t NtSignature = 0x00004550;
constexpr uint16_t Magic32 = 0x10B;
constexpr uint16_t Magic64 = 0x20B;
constexpr uint32_t SecurityDirectory = 4;
constexpr uint16_t RevisionTwo = 0x0200;
constexpr uint16_t TypePkcsSignedData = 2;

// count bytes at offset, or fewer where the file ends.
std::vector<uint8_t> ReadAt(QVCore::IO::CFileStream& file, uint64_t offset, size_t count)
{
    // The buffer is allocated in full before the read, so callers must bound count. Header sizes
    // come from 16-bit fields, section headers take at most 65535 * 40 = 2621400 bytes, and Parse
    // checks the table size against the file length first. Callers detect a short read by the size
    // of the result.
    std::vector<uint8_t> bytes(count);
    file.Seek(static_cast<int64_t>(offset), QVCore::IO::SeekOrigin::Begin);
    bytes.resize(file.GreedyRead(bytes.data(), count));
    return bytes;
}

} // namespace

CSigFileParserInterface::CSigFileParserInterface(const std::u16string& path)
    : m_file(std::make_unique<QVCore::IO::CFileStream>(path, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read))
{
}

CSigFileParserInterface::~CSigFileParserInterface() = default;

std::optional<uint32_t> CPEOptionalHeader::U32At(size_t at) const
{
    uint32_t v = 0;
    if (!CByteReader(m_bytes).PeekAt(at, v))
        return std::nullopt;
    return v;
}

CPESecurityEntryParser::CPESecurityEntryParser(const std::u16string& path) : CSigFileParserInterface(path)
{
    Parse();
}

CPESecurityEntryParser::CPESecurityEntryParser(std::unique_ptr<QVCore::IO::CFileStream> file)
    : CSigFileParserInterface(std::move(file))
{
    Parse();
}

void CPESecurityEntryParser::Parse()
{
    GetDOSHeader();
    GetPECOFFHeader();
    GetOptionalHeader();

    std::vector<uint8_t> table;
    const auto unsafeCount = m_optionalHeader->GetNumberOfRvaAndSizes();
    // Relative to the optional header: in PE32+, 112 + 4 * 8 = 144. With that header at 152, the
    // entry's place in the file is 296.
    const size_t entryAt = m_optionalHeader->GetDataDirectory() + SecurityDirectory * 8;
    uint32_t unsafeTableOffset = 0;
    uint32_t unsafeTableSize = 0;
    const CByteReader header(m_optionalHeader->GetHeaderBytes());
    if (unsafeCount && *unsafeCount > SecurityDirectory && header.PeekAt(entryAt, unsafeTableOffset) &&
        header.PeekAt(entryAt + 4, unsafeTableSize)) {
        // Set even when the entry is zero, because the digest leaves these 8 bytes out of an
        // unsigned image too; filling them in at signing then keeps the digest.
        m_securityEntryOffset = m_optionalHeaderOffset + static_cast<uint32_t>(entryAt);
        m_certificateTableOffset = unsafeTableOffset;
        // A size that runs past the end of the file would read short, so the table counts as
        // empty; it is refused before anything is allocated for it.
        const uint64_t fileLength = static_cast<uint64_t>(m_file->GetLength());
        // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass.
        if (unsafeTableSize != 0 && uint64_t{unsafeTableOffset} + unsafeTableSize <= fileLength) {
            table = ReadAt(*m_file, unsafeTableOffset, unsafeTableSize);
            if (table.size() < unsafeTableSize)
                table.clear();
        }
    }
    ParseCertificateTable(table);
    if (m_certificateTableSize != 0)
        CheckCertificateTablePlacement(static_cast<uint64_t>(m_file->GetLength()));
}

// Records the first problem found in the table's position, or leaves m_layoutProblem as it was.
// The table is left out of the digest, so it must not overlap the headers or the raw data of a
// section.
void CPESecurityEntryParser::CheckCertificateTablePlacement(uint64_t fileLength)
{
    uint32_t unsafeSizeOfHeaders = 0;
    uint16_t unsafeSections = 0;
    uint16_t optionalSize = 0;
    CByteReader(m_optionalHeader->GetHeaderBytes()).PeekAt(60, unsafeSizeOfHeaders);
    CByteReader(m_fileHeader).PeekAt(6, unsafeSections);
    CByteReader(m_fileHeader).PeekAt(20, optionalSize);
    constexpr size_t SectionHeaderSize = 40;
    const auto sections = ReadAt(*m_file, uint64_t{m_optionalHeaderOffset} + optionalSize,
                                 size_t{unsafeSections} * SectionHeaderSize);
    if (sections.size() < size_t{unsafeSections} * SectionHeaderSize) {
        m_layoutProblem = u"its section table is cut short";
        return;
    }
    // The image's own bytes end with the headers and the last section's raw data.
    uint64_t imageEnd = unsafeSizeOfHeaders;
    const CByteReader r(sections);
    for (size_t i = 0; i < unsafeSections; ++i) {
        uint32_t rawSize = 0;
        uint32_t rawAt = 0;
        r.PeekAt(i * SectionHeaderSize + 16, rawSize);
        r.PeekAt(i * SectionHeaderSize + 20, rawAt);
        // A section without raw data occupies no file bytes, so its file position is ignored. With
        // headers of 0x400 and sections at 0x400 + 0x600 and 0xA00 + 0x200, the image ends at
        // 0xC00.
        if (rawSize != 0)
            imageEnd = std::max(imageEnd, uint64_t{rawAt} + rawSize);
    }
    // Parse dropped tables that run past the end of the file, so tableEnd is at most fileLength
    // and the subtraction below does not wrap.
    const uint64_t tableEnd = uint64_t{m_certificateTableOffset} + m_certificateTableSize;
    if (m_certificateTableOffset < imageEnd)
        m_layoutProblem = QVCore::Format(u"its certificate table at offset %lu lies inside the image, which ends at %I64u",
                                         m_certificateTableOffset, imageEnd);
    else if (m_certificateTableOffset % 8 != 0)
        m_layoutProblem =
            QVCore::Format(u"its certificate table at offset %lu is not on an 8-byte boundary", m_certificateTableOffset);
    else if (tableEnd != fileLength)
        m_layoutProblem = QVCore::Format(u"%I64u bytes follow its certificate table", fileLength - tableEnd);
}

CPESecurityEntryParser::~CPESecurityEntryParser() = default;

bool CPESecurityEntryParser::IsPE32Plus() const noexcept
{
    return dynamic_cast<const CPEOptionalHeader64*>(m_optionalHeader.get()) != nullptr;
}

void CPESecurityEntryParser::GetDOSHeader()
{
    m_dosHeader = ReadAt(*m_file, 0, DosHeaderSize);
    if (m_dosHeader.size() < DosHeaderSize)
        throw CInvalidOperationException(u"Invalid dos header", QV_THROW_SITE);
    const CByteReader r(m_dosHeader);
    uint16_t magic = 0;
    int32_t lfanew = 0;
    r.PeekAt(0, magic);
    r.PeekAt(60, lfanew);
    if (magic != DosSignature) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Invalid IMAGE_DOS_SIGNATURE");
        throw CInvalidOperationException(u"Invalid IMAGE_DOS_SIGNATURE", QV_THROW_SITE);
    }
    // Zero is refused here; a negative value passes and fails in GetPECOFFHeader, where nothing is
    // read for it.
    if (lfanew == 0) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Unhandled file format");
        throw CInvalidOperationException(u"Unhandled file format", QV_THROW_SITE);
    }
}

void CPESecurityEntryParser::GetPECOFFHeader()
{
    int32_t unsafeLfanew = 0;
    CByteReader(m_dosHeader).PeekAt(60, unsafeLfanew);
    // A negative position cannot be reached: nothing can be read there.
    if (unsafeLfanew > 0) {
        m_peHeaderOffset = static_cast<uint32_t>(unsafeLfanew);
        m_fileHeader = ReadAt(*m_file, m_peHeaderOffset, FileHeaderSize);
    }
    // The signature is judged before the full header size, so a file cut short after a wrong
    // signature is reported by its signature.
    if (m_fileHeader.size() < 4) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Cannot read file signature");
        throw CInvalidOperationException(u"Cannot read file signature", QV_THROW_SITE);
    }
    uint32_t signature = 0;
    CByteReader(m_fileHeader).PeekAt(0, signature);
    if (signature != NtSignature) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Inavlid PE file signature");
        throw CInvalidOperationException(u"Inavlid PE file signature", QV_THROW_SITE);
    }
    if (m_fileHeader.size() < FileHeaderSize) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Error reading file header");
        throw CInvalidOperationException(u"Error reading file header", QV_THROW_SITE);
    }
    // The PE header offset is at most 0x7FFFFFFF, so adding 24 stays within 32 bits.
    m_optionalHeaderOffset = m_peHeaderOffset + static_cast<uint32_t>(FileHeaderSize);
}

void CPESecurityEntryParser::GetOptionalHeader()
{
    uint16_t size = 0;
    CByteReader(m_fileHeader).PeekAt(20, size);
    auto bytes = ReadAt(*m_file, m_optionalHeaderOffset, size);
    if (bytes.size() < size) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Failed to read the optional header information.");
        throw CInvalidOperationException(u"Failed to read the optional header information.", QV_THROW_SITE);
    }
    uint16_t magic = 0;
    // A declared size of 0 passes the length test above and is caught here, since no magic can be
    // read.
    const bool haveMagic = CByteReader(bytes).PeekAt(0, magic);
    if (haveMagic && magic == Magic32) {
        m_optionalHeader = std::make_unique<CPEOptionalHeader32>(std::move(bytes));
    } else if (haveMagic && magic == Magic64) {
        m_optionalHeader = std::make_unique<CPEOptionalHeader64>(std::move(bytes));
    } else {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Invalid optional header type");
        throw CInvalidOperationException(u"Invalid optional header type", QV_THROW_SITE);
    }
    m_checkSumOffset = m_optionalHeaderOffset + static_cast<uint32_t>(m_optionalHeader->GetCheckSumField());
}

void CPESecurityEntryParser::ParseCertificateTable(const std::vector<uint8_t>& table)
{
    // The whole table counts, including entries that the loop rejects, since the digest leaves out
    // the table in one piece.
    m_certificateTableSize = static_cast<uint32_t>(table.size());
    const CByteReader r(table);
    uint64_t position = 0;
    // The position must not exceed the table size, or the unsigned difference would wrap; the
    // break at the end of the loop ensures it.
    while (table.size() - position >= 8) {
        uint32_t unsafeLength = 0;
        uint16_t revision = 0;
        uint16_t type = 0;
        r.PeekAt(position, unsafeLength);
        r.PeekAt(position + 4, revision);
        r.PeekAt(position + 6, type);
        // A length below 8 cannot cover its own header, and 0 would keep the loop in place.
        if (unsafeLength < 8 || unsafeLength > table.size() - position)
            break;
        if (unsafeLength >= 12 && revision == RevisionTwo && type == TypePkcsSignedData)
            m_signatureEntries.emplace_back(table.begin() + static_cast<ptrdiff_t>(position),
                                            table.begin() + static_cast<ptrdiff_t>(position + unsafeLength));
        // Entries start on 8-byte boundaries: a length of 1001 moves on by 1008. A last entry
        // without padding is already stored when this passes the table's end and the loop stops.
        position += (uint64_t{unsafeLength} + 7) & ~uint64_t{7};
        if (position > table.size())
            break;
    }
}

std::vector<ExcludedRange> CPESecurityEntryParser::GetExcludedRanges() const
{
    // Without a table the last range has length 0, which ComputeImageDigest ignores.
    return {{m_checkSumOffset, 4}, {m_securityEntryOffset, 8}, {m_certificateTableOffset, m_certificateTableSize}};
}
