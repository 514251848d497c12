// Typed records read from YAML: the YAML entry points beside the JSON ones
// of record.hpp. yaml-cpp stays out of this header so that record readers
// can offer YAML without pulling the parser into every file.
#pragma once

#include <memory>
#include <string_view>

#include "core/record.hpp"

namespace YAML {
class Node;
}  // namespace YAML

namespace kelm::core {

class YamlDoc;

// A cursor at the document's root.
std::unique_ptr<ValueSource> open_yaml(const YamlDoc& doc);
// A cursor at a node of a tree built without its text (tags alone still
// read as words without content); the tree's depth and alias expansion are
// checked first.
Result<std::unique_ptr<ValueSource>> open_yaml_node(const YAML::Node& node);
// Parses exactly one YAML document.
Result<std::unique_ptr<ValueSource>> open_yaml_text(std::string_view text);

// Reads a T from a parsed document: messages end with " at line L column C"
// and carry the failing path.
template <class T>
Result<T> read_yaml(const YamlDoc& doc) {
    auto src = open_yaml(doc);
    return read<T>(*src);
}

template <class T>
Result<T> read_yaml(const YAML::Node& node) {
    auto src = open_yaml_node(node);
    if (!src) return fail(std::move(src.error()));
    return read<T>(**src);
}

// Reads a T from YAML text holding exactly one document.
template <class T>
Result<T> read_yaml_text(std::string_view text) {
    auto src = open_yaml_text(text);
    if (!src) return fail(std::move(src.error()));
    return read<T>(**src);
}

}  // namespace kelm::core
