// Child elements looked up by local name, the namespace ignored: how a
// WSDL's definitions are found and indexed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

namespace kelm::xml {

// The child elements whose local name is `local`, in document order.
std::vector<pugi::xml_node> child_elements_named(const pugi::xml_node& element, std::string_view local);

// Those children by their `name` attribute; a later one replaces an earlier
// one of the same name, and one without the attribute is left out.
std::unordered_map<std::string, pugi::xml_node> index_children_by_name(const pugi::xml_node& element,
                                                                       std::string_view local);

}  // namespace kelm::xml
