// Small helpers for the XML documents that the writers make as text.
#pragma once

#include <string>
#include <string_view>

namespace Producer::detail {

// Text escaped for an attribute value or element content.
std::string XmlEscape(std::string_view text);

// Inclusive canonical XML 1.0 (no comments) of the first element named localName (any
// namespace) of the document, with what it inherits from its ancestors, as XML-DSig computes
// it for a same-document reference. The document is parsed without DTDs or entities.
std::string CanonicalizeElement(const std::string& document, std::string_view localName);

// Replaces the text of the first element named localName, which must be empty, and returns
// the document.
std::string FillElement(const std::string& document, std::string_view localName, const std::string& text);

} // namespace Producer::detail
