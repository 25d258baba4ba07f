// Any bytes as an XML document: walking every node and attribute either ends or raises one of the
// library's exceptions, and depths always match the elements that are open.
#include "core/xml/XmlReader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using QVXml::XmlNodeType;
    QVCore::IO::CReadOnlyRefMemoryStream stream(data, size);
    try {
        QVXml::CXmlReader reader(stream);
        uint32_t open = 0;
        for (XmlNodeType type; (type = reader.Read()) != XmlNodeType::None;) {
            if (type == XmlNodeType::EndElement)
                --open;
            const uint32_t depth = reader.GetDepth();
            if (depth != open || depth > QVXml::kMaxDepth || (type == XmlNodeType::Element && reader.GetLocalName().empty()))
                std::abort();
            if (type == XmlNodeType::Element || type == XmlNodeType::XmlDeclaration) {
                for (bool more = reader.MoveToFirstAttribute(); more; more = reader.MoveToNextAttribute())
                    if (reader.GetDepth() != depth + 1 || reader.GetLocalName().size() + reader.GetValue().size() == 0)
                        std::abort();
                reader.MoveToElement();
                if (type == XmlNodeType::Element && !reader.IsEmptyElement())
                    ++open;
            }
        }
        if (open != 0 || reader.Read() != XmlNodeType::None)
            std::abort();
    } catch (const QVCore::CException&) {
    }
    return 0;
}
