// What a yaml-cpp node holds, typed the way the service reads YAML: kind by
// the core schema, application tags kept apart from standard ones. yaml-cpp
// forgets how a tagged scalar was written (`!block`, `!block ''` and
// `!block ""` all come out as an empty scalar), so the source text is kept
// beside the tree and consulted at the node's position.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/node/node.h>

#include "core/error.hpp"
#include "core/yaml_scalar.hpp"

namespace kelm::core {

// The text a tree was parsed from. Node positions are byte offsets after a
// UTF-8 byte order mark, which yaml-cpp does not count.
struct YamlText {
    std::string text;
    std::size_t bom = 0;
};

// A node typed for reading. For scalars `scalar` holds the kind and value;
// `tag` is an application tag with its leading "!" (a lone "!" included),
// never a standard `!!` tag.
struct YamlValue {
    ValueKind kind = ValueKind::null;
    ScalarType scalar;
    std::optional<std::string> tag;
};

// Where the content of a tagged value may continue on a later line: only on
// lines indented deeper than `parent_column` (the column of the mapping key
// or of the sequence that holds the value; -1 at the root).
inline constexpr int kYamlSameLineOnly = 1 << 30;

// Types `node`. `text` may be null (a tree built without its text): a tagged
// empty scalar then counts as a tag without content and a scalar with the
// non-specific "!" tag as a quoted string. Fails only for a standard tag whose
// text does not fit (`!!int abc`).
Result<YamlValue> inspect_yaml(const YAML::Node& node, const YamlText* text, int parent_column);

// " at line L column C" of the node's position, counted from 1.
std::string yaml_position(const YAML::Node& node);

// What invalid-type messages say was found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_yaml(const YAML::Node& node, const YamlValue& value);

// The value under `key` of a mapping, matched on the key's text whatever its
// tag; nothing when the node is no mapping or has no such key.
std::optional<YAML::Node> yaml_entry(const YAML::Node& map, std::string_view key);

// The value at a path of mapping keys (`{"connector", "data_dir"}`), as
// yaml_entry takes each step.
std::optional<YAML::Node> yaml_entry_at(const YAML::Node& root, std::initializer_list<std::string_view> path);

// The text of a scalar that types as a string (not a number, boolean or
// null); nothing for anything else.
std::optional<std::string> yaml_string(const YAML::Node& node, const YamlText* text, int parent_column);

}  // namespace kelm::core
