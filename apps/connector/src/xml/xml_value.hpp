// XML read into the service's JSON shape, and the one escaper for writing
// text into XML. Documents are parsed with document type declarations
// refused and their size and nesting bounded, so a hostile document can
// neither expand entities nor exhaust memory or the stack; the conversion
// then walks the tree it was given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/error.hpp"

namespace kelm::xml {

// The most nodes (elements, texts, comments, instructions) a document may hold.
inline constexpr std::size_t kMaxXmlNodes = 2'000'000;
// The deepest element nesting accepted; the conversion recurses once per level.
inline constexpr std::size_t kMaxXmlDepth = 512;

// The namespace of `xsi:nil`, `xsi:type` and the other instance attributes.
inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// How elements become JSON.
struct XmlToJsonOptions {
    std::string attr_prefix = "@";
    std::string text_key = "#text";
    std::vector<std::string> arrays;  // keys that always become arrays
    bool strip_prefixes = true;
    bool typed = false;
};

// A parsed document. Its nodes stay valid as long as it lives.
struct XmlDocument {
    pugi::xml_document doc;
    pugi::xml_node root() const { return doc.document_element(); }
};

// Whether an element's namespace prefixes must be declared inside the text:
// a fragment spliced into a larger document may use the outer declarations.
enum class PrefixCheck : bool { required, outer_declarations };

// Parses with the limits above; failures as "invalid XML: <reason>".
Result<void> parse_xml(std::string_view text, XmlDocument& out, PrefixCheck prefixes = PrefixCheck::required);

// A whole document as {<root key>: <root value>}, or "invalid XML: ...".
Result<nlohmann::json> xml_to_value(std::string_view text, const XmlToJsonOptions& options);

// The JSON value of one element (see XmlToJsonOptions). Never fails; the
// element must come from a document that `parse_xml` accepted.
nlohmann::json xml_element_to_value(const pugi::xml_node& element, const XmlToJsonOptions& options);

// The key a parent stores the element under; empty for a non-element.
std::string xml_display_name(const pugi::xml_node& node, bool strip_prefixes);

// An element's text as JSON: a string, or with `typed` a boolean or a short
// number when it reads as one.
nlohmann::json typed_text_value(std::string_view text, bool typed);

// The first child element whose local name is `local` (namespace ignored).
std::optional<pugi::xml_node> find_child_element(const pugi::xml_node& element, std::string_view local);

// The local part of a qualified name ("ns:order" -> "order").
std::string_view xml_local_name(std::string_view qualified);

// The namespace name of an element, or of an attribute of `element`; none
// when it has none.
std::optional<std::string> xml_namespace_of(const pugi::xml_node& element);
std::optional<std::string> xml_namespace_of(const pugi::xml_node& element, const pugi::xml_attribute& attribute);

// Text safe for element content and attribute values in either quotes.
std::string xml_escape(std::string_view text);

}  // namespace kelm::xml
