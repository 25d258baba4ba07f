// Test helper: one process of several that write to one file trace log. Arguments: log file,
// maximum size, maximum file count, writer name, line count. Each line's message is
// "<writer> line <n>". Exit code 0, or 2 on bad arguments.
#include "core/base/String.h"
#include "core/diag/TraceListeners.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s LOG MAXSIZE MAXCOUNT WRITER LINES\n", argv[0]);
        return 2;
    }
    using namespace QVCore::Diagnostics;
    CTraceSource source(u"QVN.Test", SourceLevels::All);
    source.AddTraceListener(std::make_shared<CFileTraceListener>(
        u"Shared", QVCore::FromUtf8(argv[1]), std::atoll(argv[2]), static_cast<uint32_t>(std::atol(argv[3]))));
    const std::u16string writer = QVCore::FromUtf8(argv[4]);
    const long lines = std::atol(argv[5]);
    for (long i = 0; i < lines; ++i)
        source.TraceEvent("Writer", "w.cpp", 1, TraceEventType::Information, u"%s line %d", writer,
                          static_cast<int32_t>(i));
    return 0;
}
