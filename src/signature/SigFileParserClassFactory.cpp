/*
 * Opens a file once, tests its first four bytes and passes the still open stream to the PE parser
 * when they begin with "MZ"; for other formats the caller gets null, with supported set to false.
 */
#include "signature/SigFileParser.h"

#include "core/diag/LibraryTrace.h"

using QVCore::Diagnostics::TraceEventType;

namespace SigFileParserClassFactory {

std::unique_ptr<CSigFileParserInterface> CreateSigFileParser(const std::u16string& path, bool& supported)
{
    // One open serves the format test and the parse: a second could read another file.
    auto file = std::make_unique<QVCore::IO::CFileStream>(path, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read);
    uint8_t magic[4] = {};
    if (file->GreedyRead(magic, sizeof magic) < sizeof magic) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Information, u"Unsupported Authenticode(r)file format.");
        supported = false;
        return nullptr;
    }
    const bool cabinet = magic[0] == 'M' && magic[1] == 'S' && magic[2] == 'C' && magic[3] == 'F';
    if (!cabinet && magic[0] == 'M' && magic[1] == 'Z') {
        supported = true;
        // The stream has already moved four bytes on, so the parser cannot assume it starts at 0.
        return std::make_unique<CPESecurityEntryParser>(std::move(file));
    }
    supported = false;
    return nullptr;
}

} // namespace SigFileParserClassFactory
