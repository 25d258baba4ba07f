/*
 * Handles XML in two ways. Canonicalization parses the document with libxml2, finds an element and
 * serializes only its subtree, while escaping and filling work on plain text and leave all other
 * bytes as they were. Failures to parse, find or canonicalize are thrown as exceptions, never
 * returned as empty text.
 */
#include "producer/XmlText.h"

#include "core/base/Handle.h"

#include <qvmanifestsync/core/Exception.h>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

namespace Producer::detail {

namespace {

using DocPtr = QVCore::Handle<xmlDoc, xmlFreeDoc>;

DocPtr Parse(const std::string& document)
{
    // The explicit encoding takes precedence over the one the document declares, and the option
    // forbids network access while parsing.
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET);
    if (!doc)
        throw QVCore::CInvalidOperationException(u"A written XML document does not parse", QV_THROW_SITE);
    return DocPtr(doc);
}

// Searches depth first in document order: in <a><b><c/></b><c/></a> a search for c returns the one
// inside b. libxml2 keeps the prefix out of node->name, so a prefixed element matches by its local
// name.
xmlNodePtr Find(xmlNodePtr node, std::string_view localName)
{
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && localName == reinterpret_cast<const char*>(node->name))
            return node;
        if (xmlNodePtr inner = Find(node->children, localName))
            return inner;
    }
    return nullptr;
}

// The element itself, its attributes, the namespaces in scope on it and everything below it.
int InSubtree(void* target, xmlNodePtr node, xmlNodePtr parent)
{
    // libxml2 passes a namespace as an xmlNs cast to a node, and that structure has no parent link
    // to follow. The walk must then start from the element given as parent.
    xmlNodePtr at = node->type == XML_NAMESPACE_DECL ? parent : node;
    for (; at; at = at->parent)
        if (at == target)
            return 1;
    return 0;
}

} // namespace

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands it writes are not escaped again: a<b&c becomes
    // a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters fall through unchanged.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string CanonicalizeElement(const std::string& document, std::string_view localName)
{
    DocPtr doc = Parse(document);
    xmlNodePtr target = Find(xmlDocGetRootElement(doc.get()), localName);
    if (!target)
        throw QVCore::CInvalidOperationException(u"A written XML document lacks the element to canonicalize",
                                                 QV_THROW_SITE);
    xmlOutputBufferPtr buffer = xmlAllocOutputBuffer(nullptr);
    if (!buffer)
        throw std::bad_alloc();
    // The callback decides for each node whether it is written. The buffer is a raw pointer, so
    // the failure branch has to close it before throwing; the document frees itself.
    if (xmlC14NExecute(doc.get(), InSubtree, target, XML_C14N_1_0, nullptr, 0, buffer) < 0) {
        xmlOutputBufferClose(buffer);
        throw QVCore::CInvalidOperationException(u"Canonicalization failed", QV_THROW_SITE);
    }
    // Copies the text out first, because closing the buffer frees its content.
    std::string text(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer)), xmlOutputBufferGetSize(buffer));
    xmlOutputBufferClose(buffer);
    return text;
}

std::string FillElement(const std::string& document, std::string_view localName, const std::string& text)
{
    // The match is literal: the element must be written as a start and end tag with no prefix,
    // attributes or content. <Value/> is not found.
    const std::string open = "<" + std::string(localName) + "></" + std::string(localName) + ">";
    const size_t at = document.find(open);
    if (at == std::string::npos)
        throw QVCore::CInvalidOperationException(u"A written XML document lacks the element to fill", QV_THROW_SITE);
    std::string filled = document;
    // Skips the name and its two angle brackets: for Value that is 5 + 2 = 7 characters, which
    // lands between the tags.
    filled.insert(at + localName.size() + 2, XmlEscape(text));
    return filled;
}

} // namespace Producer::detail
