// Text templates of node settings: literal text with `${path}` placeholders,
// each naming a value of the record passing through the node by a dotted
// path. A template is parsed once when the flow is compiled and rendered once
// per record; rendering reads the template and changes nothing, so any
// number of records may render the same template at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::pipeline {

// One run of a template: literal text copied as it is, or a placeholder
// holding its path (trimmed of white space, never empty). The parser stores
// no empty literal.
struct TemplatePart {
    enum class Kind : std::uint8_t { literal, placeholder };
    Kind kind = Kind::literal;
    std::string text;  // the literal text, or the placeholder's path

    bool is_placeholder() const { return kind == Kind::placeholder; }
    bool operator==(const TemplatePart&) const = default;
};

// Why a record did not render: the first placeholder whose path has no
// value, or whose value is null, an array, an object or the empty text.
// The node that owns the template words the failure itself.
struct TemplateMiss {
    std::string path;  // as stored: trimmed
    bool operator==(const TemplateMiss&) const = default;
};

class Template {
public:
    // The empty template: no parts, renders to the empty text.
    Template() = default;

    // Parses the whole text, or fails with the first fault from the left:
    // "has an unterminated `${` in '{text}'" or
    // "has an empty `${}` placeholder in '{text}'", quoting the whole text.
    // The message starts with "has" so that the caller can put the setting
    // or node it belongs to in front.
    static Result<Template> parse(std::string_view text);

    // The concatenated text, or the path of the first placeholder without a
    // usable value; never a partial text.
    std::expected<std::string, TemplateMiss> render(const nlohmann::json& record) const;

    // In the order they occur in the text.
    const std::vector<TemplatePart>& parts() const { return parts_; }
    // Settings that must read the record check this is not zero.
    std::size_t placeholder_count() const;

    bool operator==(const Template&) const = default;

private:
    std::vector<TemplatePart> parts_;
};

}  // namespace kelm::pipeline
