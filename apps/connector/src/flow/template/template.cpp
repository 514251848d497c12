/*
 * Turns template text into parts and renders those parts against a record. Parsing cuts the text
 * from left to right, so the first fault met is the one reported. Rendering walks the parts in
 * order and stops at the first placeholder without usable text, dropping what it has built so far.
 */
#include "flow/template/template.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/values/record_path.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline {

Result<Template> Template::parse(std::string_view text) {
    Template out;
    std::string_view rest = text;
    while (true) {
        const std::size_t open = rest.find("${");
        if (open == std::string_view::npos) {
            if (!rest.empty()) out.parts_.push_back({TemplatePart::Kind::literal, std::string(rest)});
            return out;
        }
        // Empty runs are skipped, so ${a}${b} yields two parts with no literal between them.
        if (open > 0) out.parts_.push_back({TemplatePart::Kind::literal, std::string(rest.substr(0, open))});
        rest.remove_prefix(open + 2);
        // The nearest brace closes, with no nesting: ${a${b}c} gives the path a${b and the literal
        // c}.
        const std::size_t close = rest.find('}');
        // fmt prints a doubled brace as one, so the message reads ${ here.
        if (close == std::string_view::npos) return fail(fmt::format("has an unterminated `${{` in '{}'", text));
        const std::string_view path = core::trim_unicode(rest.substr(0, close));
        if (path.empty()) return fail(fmt::format("has an empty `${{}}` placeholder in '{}'", text));
        out.parts_.push_back({TemplatePart::Kind::placeholder, std::string(path)});
        rest.remove_prefix(close + 1);
    }
}

std::expected<std::string, TemplateMiss> Template::render(const nlohmann::json& record) const {
    std::string out;
    for (const TemplatePart& part : parts_) {
        if (!part.is_placeholder()) {
            out += part.text;
            continue;
        }
        // A null pointer, for a path that leads nowhere, passes the string branch and ends in the
        // miss below it.
        const nlohmann::json* value = values::value_at_path(record, part.text);
        if (value && value->is_string()) {
            // Appended in place: the common case copies the text once.
            const auto& s = value->get_ref<const std::string&>();
            if (s.empty()) return std::unexpected(TemplateMiss{part.text});
            out += s;
            continue;
        }
        const std::optional<std::string> text = value ? values::scalar_to_text(*value) : std::nullopt;
        if (!text) return std::unexpected(TemplateMiss{part.text});
        out += *text;
    }
    return out;
}

std::size_t Template::placeholder_count() const {
    return static_cast<std::size_t>(
        std::count_if(parts_.begin(), parts_.end(), [](const TemplatePart& p) { return p.is_placeholder(); }));
}

}  // namespace kelm::pipeline
