// The compiled form of a JSON Schema, shared by the compiler and the
// evaluator: every schema object becomes one node with its keywords read
// and its subschemas and references turned into node indices.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"

namespace re2 {
class RE2;
}

namespace kelm::core::jsonschema {

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

enum TypeBits : std::uint8_t {
    kTypeNull = 1,
    kTypeBoolean = 2,
    kTypeObject = 4,
    kTypeArray = 8,
    kTypeNumber = 16,
    kTypeString = 32,
    kTypeInteger = 64,
};

enum class Format : std::uint8_t {
    none,
    date,
    date_time,
    time,
    email,
    uuid,
    ipv4,
    ipv6,
    json_pointer,
    relative_json_pointer,
    regex,
    duration,
};

struct Pattern {
    std::string source;
    std::shared_ptr<const re2::RE2> re;
};

struct NamedSchema {
    std::string name;
    NodeId node = kNoNode;
};

struct PatternSchema {
    Pattern pattern;
    NodeId node = kNoNode;
};

struct NamedList {
    std::string name;
    std::vector<std::string> names;
};

struct Node {
    // A boolean schema (true accepts everything, false nothing).
    bool is_bool = false;
    bool bool_value = true;
    // The schema resource the node belongs to, for the dynamic scope.
    std::uint32_t resource = 0;
    // Keyword applications this node counts against the work budget.
    std::uint32_t weight = 1;

    NodeId ref = kNoNode;
    NodeId dynamic_ref = kNoNode;
    // Set when the dynamic reference looks through the dynamic scope.
    std::string dynamic_anchor;

    std::uint8_t types = 0;
    const nlohmann::json* enum_values = nullptr;
    // The enum's text entries, looked up at once: a text value equals no
    // other kind of entry, so a long list costs no scan for it.
    std::shared_ptr<const std::unordered_set<std::string>> enum_texts;
    const nlohmann::json* const_value = nullptr;

    const nlohmann::json* multiple_of = nullptr;
    const nlohmann::json* maximum = nullptr;
    const nlohmann::json* exclusive_maximum = nullptr;
    const nlohmann::json* minimum = nullptr;
    const nlohmann::json* exclusive_minimum = nullptr;

    std::optional<std::uint64_t> max_length, min_length;
    std::optional<Pattern> pattern;
    Format format = Format::none;
    std::string format_name;

    std::optional<std::uint64_t> max_items, min_items;
    bool unique_items = false;
    std::vector<NodeId> prefix_items;
    NodeId items = kNoNode;
    // Draft 7: applies past `prefix_items` when `items` was an array.
    NodeId additional_items = kNoNode;
    NodeId contains = kNoNode;
    std::optional<std::uint64_t> min_contains, max_contains;

    std::optional<std::uint64_t> max_properties, min_properties;
    std::vector<std::string> required;
    std::vector<NamedList> dependent_required;
    std::vector<NamedSchema> properties;
    std::vector<PatternSchema> pattern_properties;
    NodeId additional_properties = kNoNode;
    std::vector<NamedSchema> dependent_schemas;
    NodeId property_names = kNoNode;

    std::vector<NodeId> all_of, any_of, one_of;
    NodeId not_schema = kNoNode;
    NodeId if_schema = kNoNode, then_schema = kNoNode, else_schema = kNoNode;

    NodeId unevaluated_items = kNoNode;
    NodeId unevaluated_properties = kNoNode;
};

struct Resource {
    std::string uri;
    // Dynamic anchors of the resource by name.
    std::map<std::string, NodeId, std::less<>> dynamic_anchors;
};

}  // namespace kelm::core::jsonschema

namespace kelm::core {

struct CompiledSchemaData {
    // Documents the nodes point into; never moved once added.
    std::vector<std::unique_ptr<nlohmann::json>> documents;
    std::vector<jsonschema::Node> nodes;
    std::vector<jsonschema::Resource> resources;
    jsonschema::NodeId root = jsonschema::kNoNode;
    // Whether any node reads annotations (unevaluated keywords), so that
    // evaluation records which members and items were evaluated.
    bool tracks_annotations = false;
    bool format_assertion = false;
    std::size_t work_budget = kJsonSchemaWorkBudget;
};

}  // namespace kelm::core
