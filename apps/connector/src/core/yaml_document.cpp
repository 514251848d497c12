#include "core/yaml_document.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

namespace kelm::core {

namespace {

std::string at(const YAML::Mark& m) {
    if (m.is_null()) return {};
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

std::string too_deep(const YAML::Mark& m) {
    return fmt::format("YAML nesting too deep (more than {} levels)", kYamlMaxDepth) + at(m);
}

// Walks the tree as readers will, aliases expanded, stopping at the first
// limit crossed. A cycle (`&a [*a]`) ends at the depth limit.
struct LimitWalk {
    std::size_t visited = 0;
    std::optional<Error> failure;

    void walk(const YAML::Node& node, std::size_t depth) {
        if (failure) return;
        if (++visited > kYamlMaxExpandedValues) {
            failure = Error(fmt::format("YAML document too large (more than {} values with aliases expanded)",
                                        kYamlMaxExpandedValues) +
                            at(node.Mark()));
            return;
        }
        if (!node.IsMap() && !node.IsSequence()) return;
        if (depth > kYamlMaxDepth) {
            failure = Error(too_deep(node.Mark()));
            return;
        }
        if (node.IsMap()) {
            for (auto it = node.begin(); it != node.end() && !failure; ++it) {
                walk(it->first, depth + 1);
                walk(it->second, depth + 1);
            }
        } else {
            for (auto it = node.begin(); it != node.end() && !failure; ++it) walk(*it, depth + 1);
        }
    }
};

}  // namespace

YamlDoc::YamlDoc(YAML::Node root, std::shared_ptr<const YamlText> text)
    : root_(std::move(root)), text_(std::move(text)) {}

Result<void> check_yaml_tree(const YAML::Node& root) {
    LimitWalk w;
    w.walk(root, 1);
    if (w.failure) return fail(std::move(*w.failure));
    return {};
}

Result<std::optional<YamlDoc>> parse_yaml(std::string_view text) {
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::DeepRecursion& e) {
        return fail(too_deep(e.mark));
    } catch (const YAML::Exception& e) {
        return fail(e.msg + at(e.mark));
    } catch (const std::exception& e) {
        return fail(std::string("cannot parse YAML: ") + e.what());
    }
    if (docs.empty()) return std::optional<YamlDoc>{};
    if (docs.size() > 1) {
        return fail("expected a single YAML document, found a second one" + at(docs[1].Mark()));
    }
    auto checked = check_yaml_tree(docs[0]);
    if (!checked) return fail(std::move(checked.error()));
    auto source = std::make_shared<YamlText>();
    source->text = std::string(text);
    if (source->text.starts_with("\xEF\xBB\xBF")) source->bom = 3;
    return std::optional<YamlDoc>(YamlDoc(std::move(docs[0]), std::move(source)));
}

Result<YamlDoc> parse_yaml_document(std::string_view text) {
    auto doc = parse_yaml(text);
    if (!doc) return fail(std::move(doc.error()));
    if (!*doc) return fail("no YAML document in the text (it is empty or holds only comments)");
    return std::move(**doc);
}

}  // namespace kelm::core
