// What the reader costs over libxml2's own text reader: both walk the same generated 50 MB
// manifest-like file and touch every node's and attribute's name and value. The reader hands out
// UTF-16 text, so the difference is the conversion and the node mapping.
#include "core/xml/XmlReader.h"

#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A threshold, not an exact size: the generating loop checks it before each file entry, so the
// document ends a little above 50 MiB, by at most one entry and the closing tags.
constexpr size_t kDocumentBytes = 50u * 1024u * 1024u;

// A manifest of core files, each with digests and a chain of deltas.
const std::filesystem::path& Document()
{
    // The static local builds the file on the first call and hands back the same path afterwards.
    // The process id in the name keeps two runs at the same time from writing over each other.
    static const std::filesystem::path path = [] {
        const auto p = std::filesystem::temp_directory_path() / ("qv-xml-bench-" + std::to_string(::getpid()) + ".xml");
        std::ofstream out(p, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<manifest schemaVersion=\"1.0\" timestamp=\"2014-05-01T10:20:30Z\">\n <files>\n";
        // A rough allowance for the header just written. It only helps decide when the loop stops,
        // so it need not match the bytes.
        size_t written = 120;
        char line[1024];
        for (int i = 0; written < kDocumentBytes; ++i) {
            // snprintf returns the length it needed, not the length it stored, so writing n bytes
            // relies on an entry fitting in line. A longer entry needs a bigger buffer.
            int n = std::snprintf(line, sizeof(line),
                                  "  <file name=\"bin/component%d.dll\" key=\"component%d\" size=\"%d\" "
                                  "version=\"4.%d.%d.0\" type=\"Binary\" dateTime=\"2014-05-01T10:20:30Z\" "
                                  "downloadUri=\"https://downloads.example.com/files/component%d.dll\">\n"
                                  "   <digests><digest algorithm=\"sha256\" "
                                  "value=\"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\"/></digests>\n"
                                  "   <deltas clientRelativePath=\"component%d_deltas\">\n",
                                  i, i, 100000 + i, i % 7, i % 1000, i, i);
            out.write(line, n);
            written += static_cast<size_t>(n);
            for (int d = 0; d < 3; ++d) {
                n = std::snprintf(line, sizeof(line),
                                  "    <delta fromVersion=\"4.%d.%d.0\" toVersion=\"4.%d.%d.0\" size=\"%d\" "
                                  "downloadUri=\"https://downloads.example.com/deltas/component%d_%d.qvd\"/>\n",
                                  i % 7, d, i % 7, d + 1, 2000 + d, i, d);
                out.write(line, n);
                written += static_cast<size_t>(n);
            }
            // The size less one leaves out the terminating null, a character XML does not allow.
            static const char tail[] = "   </deltas>\n  </file>\n";
            out.write(tail, sizeof(tail) - 1);
            written += sizeof(tail) - 1;
        }
        out << " </files>\n</manifest>\n";
        // Leaving the lambda destroys out, which flushes and closes the file before a caller opens
        // it.
        return p;
    }();
    return path;
}

void BM_PlainTextReader(benchmark::State& state)
{
    // Asking for the path here, ahead of the timed loop, keeps the generation of the file out of
    // the measurement.
    const std::string path = Document().string();
    size_t touched = 0;
    for (auto _ : state) {
        xmlTextReaderPtr reader = xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET);
        // libxml2 answers 1 for a node, 0 at the end and -1 on an error, so a failure ends the
        // walk as well.
        while (xmlTextReaderRead(reader) == 1) {
            const xmlChar* name = xmlTextReaderConstLocalName(reader);
            const xmlChar* value = xmlTextReaderConstValue(reader);
            // The value is null for nodes without one, such as elements, hence the test before
            // strlen. The sum counts UTF-8 bytes, so it is not comparable with the other
            // benchmark's total of UTF-16 units.
            touched += std::strlen(reinterpret_cast<const char*>(name)) +
                       (value ? std::strlen(reinterpret_cast<const char*>(value)) : 0);
            if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT) {
                for (int more = xmlTextReaderMoveToFirstAttribute(reader); more == 1;
                     more = xmlTextReaderMoveToNextAttribute(reader)) {
                    touched += std::strlen(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader))) +
                               std::strlen(reinterpret_cast<const char*>(xmlTextReaderConstValue(reader)));
                }
                xmlTextReaderMoveToElement(reader);
            }
        }
        xmlFreeTextReader(reader);
        benchmark::DoNotOptimize(touched);
    }
    // Bytes are iterations times file size, which lets both benchmarks report a throughput over
    // the same input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(Document())));
}
BENCHMARK(BM_PlainTextReader)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_CXmlReader(benchmark::State& state)
{
    const std::u16string path = Document().u16string();
    size_t touched = 0;
    for (auto _ : state) {
        // The reader only borrows this stream, so the stream is declared first and destroyed last.
        QVCore::IO::CFileStream stream(path, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read);
        QVXml::CXmlReader reader(stream);
        for (QVXml::XmlNodeType type; (type = reader.Read()) != QVXml::XmlNodeType::None;) {
            touched += reader.GetLocalName().size() + reader.GetValue().size();
            if (type == QVXml::XmlNodeType::Element) {
                // The range accepts only an element or attribute position, which the type test
                // above ensures.
                for (const auto& attribute : QVXml::CXmlAttributeRange(reader))
                    touched += attribute.GetLocalName().size() + attribute.GetValue().size();
                reader.MoveToElement();
            }
        }
        benchmark::DoNotOptimize(touched);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(Document())));
}
BENCHMARK(BM_CXmlReader)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

// A main of its own, so that the generated file can be removed after the last benchmark has used
// it.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(Document());
    return 0;
}
