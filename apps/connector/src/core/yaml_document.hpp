// Parsing YAML text into a tree, for the configuration file and other YAML
// inputs. A text holds at most one document; nesting depth and alias
// expansion are bounded so that hostile input cannot exhaust the stack or
// the memory of the walkers that follow.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <yaml-cpp/node/node.h>

#include "core/error.hpp"
#include "core/yaml_node.hpp"

namespace kelm::core {

// Deepest nesting of sequences and mappings accepted (the root is level 1).
inline constexpr std::size_t kYamlMaxDepth = 128;
// Most values a walk of the tree may visit, counting a value reached through
// several aliases each time.
inline constexpr std::size_t kYamlMaxExpandedValues = std::size_t{1} << 20;
// Most bytes of scalar text such a walk may visit: a long string repeated
// through nested aliases stays a few values but many gigabytes once read.
// No document without aliases comes near it.
inline constexpr std::size_t kYamlMaxExpandedBytes = std::size_t{64} << 20;

// One parsed document with the text it came from. Copies share the tree
// (yaml-cpp nodes are handles). Mapping entries iterate in document order,
// repeated keys included.
class YamlDoc {
public:
    YamlDoc(YAML::Node root, std::shared_ptr<const YamlText> text);
    YamlDoc(const YamlDoc&) = default;
    YamlDoc(YamlDoc&&) = default;
    // yaml-cpp's Node assignment rewrites the referenced node rather than
    // rebinding the handle; assigning documents would alter trees in place.
    YamlDoc& operator=(const YamlDoc&) = delete;
    YamlDoc& operator=(YamlDoc&&) = delete;

    YAML::Node& root() { return root_; }
    const YAML::Node& root() const { return root_; }
    // The source text, for telling how tagged scalars were written.
    const std::shared_ptr<const YamlText>& text() const { return text_; }

private:
    YAML::Node root_;
    std::shared_ptr<const YamlText> text_;
};

// Parses `text` holding at most one document. Empty text and text holding
// only comments give std::nullopt; a lone "---" is one null document; a
// second document, a syntax error or a limit exceeded is an error whose
// message ends with " at line L column C".
Result<std::optional<YamlDoc>> parse_yaml(std::string_view text);

// As parse_yaml, but a text without any document is an error too.
Result<YamlDoc> parse_yaml_document(std::string_view text);

// Checks the depth and alias-expansion limits of a tree built elsewhere.
Result<void> check_yaml_tree(const YAML::Node& root);

}  // namespace kelm::core
