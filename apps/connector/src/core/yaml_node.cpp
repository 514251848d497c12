/*
 * Gives yaml-cpp nodes the kinds the service works with and finds values by key. inspect_yaml
 * settles collections itself and hands scalars to inspect_scalar, which decides by the tag first.
 * Only for a tag that is neither "?" nor a standard one does it turn to written_form, which
 * rereads the source text at the node's position to learn whether content was plain, quoted or
 * absent. The lookups return a node handle or nothing, and yaml_string builds on the typing to let
 * only strings through.
 */
#include "core/yaml_node.hpp"

#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace kelm::core {

namespace {

// yaml-cpp expands the `!!` shorthand, so `!!int` arrives as this prefix followed by `int`.
constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

// How a scalar was written in the source.
enum class Written : std::uint8_t { plain, quoted, absent };

// What the source shows at a node: whether a tag was really written there, and how the content
// after the properties looks.
struct Form {
    bool explicit_tag = false;
    Written style = Written::plain;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
// Commas and brackets end a property too, so in `{on_full: !block}` the tag stops before the
// brace.
bool ends_property(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Column of the first non-blank character of the line holding `pos`.
int line_indent(std::string_view s, std::size_t pos) {
    // The search starts one before `pos`, so that a line break at `pos` itself is not taken for
    // the start of its line. Position 0 is handled apart because `pos - 1` would wrap.
    std::size_t start = s.rfind('\n', pos == 0 ? 0 : pos - 1);
    start = (start == std::string_view::npos || pos == 0) ? 0 : start + 1;
    // Only spaces count as indentation; a tab ends the count.
    std::size_t i = start;
    while (i < s.size() && s[i] == ' ') ++i;
    return static_cast<int>(i - start);
}

// Reads the node's properties (tag, anchor) at its position and what
// follows them. nullopt when the text does not line up with the node.
std::optional<Form> written_form(const YAML::Node& node, const YamlText* text, int parent_column) {
    if (text == nullptr) return std::nullopt;
    std::string_view s = text->text;
    // yaml-cpp's offset leaves out the byte order mark, so the mark's length is added: with a mark
    // of 3 bytes, offset 6 is byte 9. A null mark has a negative offset, and the next line drops
    // it before the converted value is used.
    const std::size_t start = static_cast<std::size_t>(node.Mark().pos) + text->bom;
    if (node.Mark().pos < 0 || start >= s.size()) return std::nullopt;
    std::size_t p = start;
    Form form;
    bool any_property = false;
    // Each round takes one property and the gap after it, so `&a !block` and `!block &a` come out
    // alike.
    while (p < s.size() && (s[p] == '!' || s[p] == '&')) {
        if (s[p] == '!') form.explicit_tag = true;
        any_property = true;
        // A verbatim tag `!<...>` may contain commas and brackets, which would end an ordinary
        // tag, so it runs to its closing `>`.
        if (s[p] == '!' && p + 1 < s.size() && s[p + 1] == '<') {
            std::size_t close = s.find('>', p);
            if (close == std::string_view::npos) return std::nullopt;
            p = close + 1;
        } else {
            while (p < s.size() && !ends_property(s[p])) ++p;
        }
        // Blanks, comments and line breaks may separate properties and
        // content; a later line belongs to this value only when it is
        // indented deeper than the value's parent.
        while (p < s.size()) {
            if (is_blank(s[p])) {
                ++p;
            } else if (s[p] == '#') {
                while (p < s.size() && s[p] != '\n') ++p;
            } else if (s[p] == '\r' || s[p] == '\n') {
                // Looks ahead to the first character that counts on the next line. Blank lines and
                // comment lines are passed over whatever their indentation.
                std::size_t q = p + 1;
                while (q < s.size() && (is_blank(s[q]) || s[q] == '\r')) ++q;
                // In `on_full: !block` followed by `name: x`, both keys at column 0, the second
                // line's indent 0 is not greater than the parent column 0, so it is the next entry
                // and not the content of the tag.
                if (q < s.size() && s[q] != '\n' && s[q] != '#' && line_indent(s, q) <= parent_column) {
                    // Moving to the end of the text is the signal, read after the loop, that
                    // nothing was written for this value.
                    p = s.size();
                    break;
                }
                p = q;
            } else {
                break;
            }
        }
    }
    // Returning here leaves explicit_tag false, which is how inspect_scalar tells an ordinary
    // quoted scalar from one with a written `!`.
    if (!any_property) {
        // A node without properties starts with its own first character.
        if (s[p] == '"' || s[p] == '\'' || s[p] == '|' || s[p] == '>') form.style = Written::quoted;
        return form;
    }
    if (p >= s.size()) {
        form.style = Written::absent;
    } else if (s[p] == '"' || s[p] == '\'' || s[p] == '|' || s[p] == '>') {
        form.style = Written::quoted;
    } else {
        // Some character follows, but an empty scalar means it belongs to something else, such as
        // the `}` right after `!block`.
        form.style = node.Scalar().empty() ? Written::absent : Written::plain;
    }
    return form;
}

std::optional<StandardTag> standard_scalar_tag(std::string_view suffix) {
    if (suffix == "str") return StandardTag::str;
    if (suffix == "int") return StandardTag::int_;
    if (suffix == "float") return StandardTag::float_;
    if (suffix == "bool") return StandardTag::bool_;
    if (suffix == "null") return StandardTag::null;
    return std::nullopt;
}

// The kind is stored twice, in the value and in its scalar; setting both here keeps them equal.
YamlValue scalar_value(ScalarType t) {
    YamlValue v;
    v.kind = t.kind;
    v.scalar = t;
    return v;
}

Result<YamlValue> inspect_scalar(const YAML::Node& node, const YamlText* text, int parent_column) {
    const std::string& tag = node.Tag();
    const std::string& content = node.Scalar();
    // "?" is yaml-cpp's mark for a plain scalar without a tag, the one case where the text alone
    // decides the kind.
    if (tag == "?") return scalar_value(resolve_plain_scalar(content));
    if (tag.starts_with(kStandardPrefix)) {
        auto standard = standard_scalar_tag(std::string_view(tag).substr(kStandardPrefix.size()));
        // Other standard tags (`!!binary`, `!!timestamp`) keep the text.
        if (!standard) return scalar_value(ScalarType{ValueKind::string});
        // The resolver knows no node, so the position is added to its message here.
        auto t = resolve_tagged_scalar(*standard, content);
        if (!t) return fail(Error(t.error().message + yaml_position(node)));
        return scalar_value(*t);
    }
    // yaml-cpp gives `"x"` and `! x` the same tag "!", and only the source tells them apart.
    // Without it the form is empty and the scalar counts as quoted.
    auto form = written_form(node, text, parent_column);
    if (tag == "!" && !(form ? form->explicit_tag : false)) {
        // The non-specific tag yaml-cpp gives every quoted scalar.
        return scalar_value(ScalarType{ValueKind::string});
    }
    // An application tag: the content is typed as written after the tag.
    YamlValue v;
    // Without the source, quotes around text that is not empty are lost too: `!x "5"` then types
    // as the integer 5, whereas with the source it is a string.
    Written style = form ? form->style : (content.empty() ? Written::absent : Written::plain);
    if (style == Written::quoted) {
        v = scalar_value(ScalarType{ValueKind::string});
    } else if (style == Written::absent) {
        v = scalar_value(ScalarType{ValueKind::null});
    } else {
        v = scalar_value(resolve_plain_scalar(content));
    }
    v.tag = tag;
    return v;
}

}  // namespace

Result<YamlValue> inspect_yaml(const YAML::Node& node, const YamlText* text, int parent_column) {
    switch (node.Type()) {
        // A default YamlValue has kind null and no tag, and it stands for a missing node as well
        // as for a null one.
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null: return YamlValue{};
        case YAML::NodeType::Scalar: return inspect_scalar(node, text, parent_column);
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map: break;
    }
    YamlValue v;
    v.kind = node.Type() == YAML::NodeType::Map ? ValueKind::map : ValueKind::sequence;
    const std::string& tag = node.Tag();
    // yaml-cpp marks untagged collections "?" and writes "!" only for an
    // explicit non-specific tag.
    if (tag != "?" && !tag.empty() && !tag.starts_with(kStandardPrefix)) v.tag = tag;
    return v;
}

std::string yaml_position(const YAML::Node& node) {
    const YAML::Mark m = node.Mark();
    // A node without a position adds nothing, so callers can append the result without testing it.
    if (m.is_null()) return {};
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// `value` must come from inspecting this same `node`: the kind is taken from one and the text from
// the other.
std::string describe_yaml(const YAML::Node& node, const YamlValue& value) {
    switch (value.kind) {
        case ValueKind::null: return "null";
        case ValueKind::boolean: return value.scalar.boolean ? "boolean `true`" : "boolean `false`";
        case ValueKind::integer:
            // The number held is only the nearest double here, so the digits are quoted as they
            // were written.
            if (value.scalar.out_of_range) return "integer `" + node.Scalar() + "`";
            return describe_number(value.scalar.number);
        case ValueKind::floating: return describe_number(value.scalar.number);
        case ValueKind::string: return describe_string(node.IsScalar() ? node.Scalar() : std::string());
        case ValueKind::sequence: return "sequence";
        case ValueKind::map: return "map";
    }
    return "value";
}

std::optional<YAML::Node> yaml_entry(const YAML::Node& map, std::string_view key) {
    if (!map.IsMap()) return std::nullopt;
    // Entries are compared in document order and the first match wins, so of `a: 1` and a later
    // `a: 2` the value 1 is returned. A key written as 7 matches "7", since text is compared and
    // not type.
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->first.IsScalar() && it->first.Scalar() == key) return std::optional<YAML::Node>(it->second);
    }
    return std::nullopt;
}

std::optional<YAML::Node> yaml_entry_at(const YAML::Node& root, std::initializer_list<std::string_view> path) {
    // Built in place at each step: assigning one YAML::Node over another
    // would rewrite the node it refers to.
    std::optional<YAML::Node> node(root);
    // An empty path gives the root itself; a step that meets something other than a mapping, or no
    // such key, ends the search with nothing.
    for (std::string_view key : path) {
        auto next = yaml_entry(*node, key);
        if (!next) return std::nullopt;
        node.emplace(*next);
    }
    return node;
}

std::optional<std::string> yaml_string(const YAML::Node& node, const YamlText* text, int parent_column) {
    if (!node.IsScalar()) return std::nullopt;
    // A tag that does not fit its text is no error here but simply no string. An application tag
    // is dropped: `!x abc` gives `abc`, and `!x` alone is null and gives nothing.
    auto typed = inspect_yaml(node, text, parent_column);
    if (!typed || typed->kind != ValueKind::string) return std::nullopt;
    return node.Scalar();
}

}  // namespace kelm::core
