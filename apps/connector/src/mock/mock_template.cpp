/*
 * Fills `${...}` placeholders from the context of one request, in plain text or throughout a JSON
 * value. Both renderers find placeholders with one shared pattern, trim the name and ask
 * MockTemplate::lookup_var for a JSON value. In text that value is turned into a string and
 * escaped for its surroundings; a JSON string that is nothing but a placeholder takes the value
 * itself, type included. Substituted values are not scanned again, so a placeholder arriving in a
 * request stays plain text.
 */
#include "mock/mock_template.hpp"

#include <array>
#include <charconv>

#include <re2/re2.h>

#include "core/instant.hpp"
#include "core/json_writer.hpp"
#include "core/system_random.hpp"
#include "core/text.hpp"
#include "xml/xml_value.hpp"

namespace kelm::mock {

namespace {

// Compiled once, on first use. A name is one or more characters other than '}', so "${}" is left
// as it stands, and "${a${b}}" matches up to the first '}' with the name "a${b", leaving a '}'
// behind.
const re2::RE2& placeholder_pattern() {
    static const re2::RE2 pattern(R"(\$\{([^}]+)\})");
    return pattern;
}

// Reads a path segment as an array index. One leading '+' is dropped and then only digits may
// remain, so "+0" is 0 while "-0", "0x1", "+" and an empty segment give none. A number too large
// for 64 bits gives none through from_chars.
std::optional<std::size_t> array_index(std::string_view segment) {
    if (segment.starts_with('+')) segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    for (char c : segment)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t index = 0;
    const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
    if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return static_cast<std::size_t>(index);
}

// Follows a dotted path by pointer and copies only the value it ends on. For "order.lines.0.sku"
// it takes two object keys, an index and another key. A key that itself contains a dot cannot be
// reached. A JSON null that is found is returned as a value, distinct from none.
std::optional<nlohmann::json> walk_body(const nlohmann::json& body, std::string_view path) {
    const nlohmann::json* at = &body;
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        const auto segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (at->is_object()) {
            const auto it = at->find(std::string(segment));
            if (it == at->end()) return std::nullopt;
            at = &*it;
        } else if (at->is_array()) {
            const auto index = array_index(segment);
            if (!index || *index >= at->size()) return std::nullopt;
            at = &(*at)[*index];
        } else {
            // Segments are left but the value is a string, number, boolean or null, which has
            // nothing inside to look up.
            return std::nullopt;
        }
        if (dot == std::string_view::npos) return *at;
        // After a trailing dot this equals the path's length; substr then yields an empty segment,
        // which is a legal object key but no array index.
        start = dot + 1;
    }
}

std::string random_uuid() {
    const auto bytes = core::system_random_bytes(16);
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(bytes[i]);
    return core::uuid_v4_string(raw);
}

// Absent and null both become empty text. Strings go in without quotes, and anything else as its
// JSON text, so an object can be placed inside a larger string.
std::string value_text(const std::optional<nlohmann::json>& value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    std::string out;
    core::JsonWriter w(out);
    w.value(*value);
    return out;
}

void append_escaped(std::string& out, std::string_view text, TemplateEscape escape) {
    switch (escape) {
        case TemplateEscape::none:
            out += text;
            break;
        case TemplateEscape::json: {
            std::string literal;
            core::append_json_string(literal, text);
            // Drops the quotes around the literal, since the template is expected to have its own
            // around the placeholder: say "hi" is added as say \"hi\".
            out.append(literal, 1, literal.size() - 2);
            break;
        }
        case TemplateEscape::xml:
            out += xml::xml_escape(text);
            break;
    }
}

}  // namespace

// Only the sought name is lowered, so the names in `headers` must already be lower case. With
// repeated headers the first one wins.
std::optional<std::string> MockTemplate::find_header(const TextPairs& headers, std::string_view name) {
    const auto lowered = core::ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (n == lowered) return v;
    return std::nullopt;
}

// Names are case-sensitive. Whole names are compared before the prefixes, and the numbers passed
// to substr are the lengths of those prefixes, so the two must change together.
std::optional<nlohmann::json> MockTemplate::lookup_var(std::string_view name, const TemplateContext& ctx) {
    if (name == "now") return core::format_rfc3339_millis(core::Instant::now());
    if (name == "now_ms") {
        // One reading serves both parts, so seconds and fraction belong together: 12 s and
        // 345678901 ns give 12345.
        const auto t = core::Instant::now();
        return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
    }
    if (name == "call") return ctx.call;
    if (name == "uuid") return random_uuid();
    if (name == "request.method") return ctx.method;
    if (name == "request.path") return ctx.path;
    // The body as text, even when it is JSON; only the dotted form below looks into the parsed
    // body.
    if (name == "request.body") return ctx.body_text;
    if (name.starts_with("request.body.")) {
        if (!ctx.body_json) return std::nullopt;
        return walk_body(*ctx.body_json, name.substr(13));
    }
    if (name.starts_with("request.query.")) {
        const auto key = name.substr(14);
        for (const auto& [k, v] : ctx.query)
            if (k == key) return v;
        return std::nullopt;
    }
    if (name.starts_with("request.path.")) {
        const auto it = ctx.path_params.find(std::string(name.substr(13)));
        if (it == ctx.path_params.end()) return std::nullopt;
        return it->second;
    }
    if (name.starts_with("request.header.")) {
        if (auto v = find_header(ctx.headers, name.substr(15))) return *v;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string render_mock_template(std::string_view text, const TemplateContext& ctx, TemplateEscape escape) {
    if (text.find("${") == std::string_view::npos) return std::string(text);
    std::string out;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece inner;
    std::size_t copied = 0;
    // For "JE-${call}" the name starts at 5, so the match runs from 3 to 10: "JE-" is copied, the
    // value added, and copying resumes at 10. The offsets rely on `inner` and `input` pointing
    // into `text`.
    while (re2::RE2::FindAndConsume(&input, placeholder_pattern(), &inner)) {
        // FindAndConsume leaves `input` just past the match; its start is
        // the "${" two bytes before the captured name.
        const auto match_start = static_cast<std::size_t>(inner.data() - text.data()) - 2;
        const auto match_end = static_cast<std::size_t>(input.data() - text.data());
        out.append(text.substr(copied, match_start - copied));
        const auto name = core::trim_unicode(std::string_view(inner.data(), inner.size()));
        append_escaped(out, value_text(MockTemplate::lookup_var(name, ctx)), escape);
        copied = match_end;
    }
    out.append(text.substr(copied));
    return out;
}

nlohmann::json render_mock_value(const nlohmann::json& value, const TemplateContext& ctx) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        re2::StringPiece inner;
        // The match must cover the whole string: " ${call}" and "${a}${b}" are rendered as text
        // instead. An unknown name gives null here, but empty text inside a longer string.
        if (s.starts_with("${") && re2::RE2::FullMatch(s, placeholder_pattern(), &inner)) {
            auto v = MockTemplate::lookup_var(core::trim_unicode(std::string_view(inner.data(), inner.size())), ctx);
            return v ? std::move(*v) : nlohmann::json(nullptr);
        }
        // No escaping, because the result is still a JSON string value, not JSON text.
        return render_mock_template(s, ctx, TemplateEscape::none);
    }
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(render_mock_value(item, ctx));
        return out;
    }
    if (value.is_object()) {
        auto out = nlohmann::json::object();
        // Member names are copied unrendered, so two of them cannot become equal and overwrite
        // each other.
        for (const auto& [k, v] : value.items()) out[k] = render_mock_value(v, ctx);
        return out;
    }
    return value;
}

}  // namespace kelm::mock
