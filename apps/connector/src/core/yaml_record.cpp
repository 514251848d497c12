/*
 * Opens cursors for the typed readers from a parsed document, a bare node or a text, where the
 * last two can fail: on the tree limits, or on parsing and the lack of a document.
 */
#include "core/yaml_record.hpp"

#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::core {

std::unique_ptr<ValueSource> open_yaml(const YamlDoc& doc) {
    return std::make_unique<YamlSource>(doc);
}

Result<std::unique_ptr<ValueSource>> open_yaml_node(const YAML::Node& node) {
    if (auto checked = check_yaml_tree(node); !checked) return fail(std::move(checked.error()));
    return std::unique_ptr<ValueSource>(std::make_unique<YamlSource>(node));
}

Result<std::unique_ptr<ValueSource>> open_yaml_text(std::string_view text) {
    auto doc = parse_yaml_document(text);
    if (!doc) return fail(std::move(doc.error()));
    return std::unique_ptr<ValueSource>(std::make_unique<YamlSource>(*doc));
}

}  // namespace kelm::core
