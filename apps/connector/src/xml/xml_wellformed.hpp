// A strict well-formedness scan for XML text the service sends on unchanged.
// The parser behind `parse_xml` is lenient: it lets bare ampersands,
// undefined entities, repeated attributes and the like through, which the
// receiving side would refuse.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace kelm::xml {

// Refuses, as "invalid XML: <reason>", what XML forbids but the parser takes:
// an '&' that starts no predefined entity or character reference, a '<' in an
// attribute value, "]]>" in text, a control character, an XML declaration
// inside content, an attribute given twice on one element. Meant for text
// that `parse_xml` accepted: tags are taken as balanced and well shaped.
Result<void> check_well_formed(std::string_view text);

}  // namespace kelm::xml
