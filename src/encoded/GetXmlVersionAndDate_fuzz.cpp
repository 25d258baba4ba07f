// The text is never longer than its bytes, and a version found reads back as itself.
#include "encoded/DownloadableFile.h"

#include <qvmanifestsync/core/Exception.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using fileDownloader::CDownloadableFile;
    if (CDownloadableFile::ToWideText(data, size).size() > size)
        __builtin_trap();
    std::optional<QVCore::CVersion> version;
    std::optional<QVCore::CDateTime> date;
    try {
        CDownloadableFile::GetXmlVersionAndDate(u"fuzz.xml", data, size, version, date);
    } catch (const QVCore::CException&) {
    }
    if (version && QVCore::CVersion(version->ToString()) != *version)
        __builtin_trap();
    return 0;
}
