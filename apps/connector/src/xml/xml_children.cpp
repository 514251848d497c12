/*
 * Filters an element's direct children by the name after any prefix, and builds the name index
 * from that same filtered list; the nodes returned are handles into the caller's document.
 */
#include "xml/xml_children.hpp"

#include "xml/xml_value.hpp"

namespace kelm::xml {

std::vector<pugi::xml_node> child_elements_named(const pugi::xml_node& element, std::string_view local) {
    std::vector<pugi::xml_node> out;
    for (const auto& child : element.children()) {
        if (child.type() == pugi::node_element && xml_local_name(child.name()) == local) out.push_back(child);
    }
    return out;
}

std::unordered_map<std::string, pugi::xml_node> index_children_by_name(const pugi::xml_node& element,
                                                                       std::string_view local) {
    std::unordered_map<std::string, pugi::xml_node> out;
    for (const auto& child : child_elements_named(element, local)) {
        const auto name = child.attribute("name");
        // A missing attribute tests false, while name="" is present and is indexed under the empty
        // string.
        if (name) out.insert_or_assign(name.value(), child);
    }
    return out;
}

}  // namespace kelm::xml
