#include "xml/xml_wellformed.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::xml {
namespace {

constexpr std::string_view kPredefinedEntities[] = {"amp;", "lt;", "gt;", "apos;", "quot;"};

std::unexpected<Error> not_well_formed(std::string_view reason) {
    return fail(fmt::format("invalid XML: {}", reason));
}

bool is_markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return core::hex_digit_value(c) >= 0; }

// A character XML allows in a document (its Char production).
bool is_xml_char(std::uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// The length of the reference starting at the '&' at `at` ("&#X26;" is none:
// only a lower-case x). A character reference must name a character XML
// allows: "&#1;" is as malformed as the byte it stands for.
Result<std::size_t> reference_length(std::string_view text, std::size_t at) {
    const std::string_view rest = text.substr(at + 1);
    for (const std::string_view entity : kPredefinedEntities)
        if (rest.starts_with(entity)) return entity.size() + 1;
    const auto no_reference = [] { return not_well_formed("'&' does not start a reference"); };
    if (!rest.starts_with('#')) return no_reference();
    const bool hex = rest.size() > 1 && rest[1] == 'x';
    const std::size_t digits_from = hex ? 2 : 1;
    std::size_t end = digits_from;
    // Held above the largest code point, so that long digit runs cannot wrap.
    constexpr std::uint32_t kPastLargest = 0x110000;
    std::uint32_t code = 0;
    for (; end < rest.size() && (hex ? is_hex_digit(rest[end]) : is_decimal_digit(rest[end])); ++end) {
        const auto digit = static_cast<std::uint32_t>(hex ? core::hex_digit_value(rest[end]) : rest[end] - '0');
        code = std::min(code * (hex ? 16u : 10u) + digit, kPastLargest);
    }
    if (end == digits_from || end >= rest.size() || rest[end] != ';') return no_reference();
    if (!is_xml_char(code))
        return not_well_formed(fmt::format("'&{}' names a character XML does not allow", rest.substr(0, end + 1)));
    return end + 2;
}

// The index just past the first `close` at or after `from`; the end of the
// text when there is none.
std::size_t index_past(std::string_view text, std::size_t from, std::string_view close) {
    const auto found = text.find(close, std::min(from, text.size()));
    return found == std::string_view::npos ? text.size() : found + close.size();
}

// Checks the attributes of the start tag whose name begins at `at`; the index
// past the tag. `names` is scratch space, reused from tag to tag.
Result<std::size_t> check_start_tag(std::string_view text, std::size_t at, std::vector<std::string_view>& names) {
    names.clear();
    const auto name_ends = [](char c) { return is_markup_space(c) || c == '=' || c == '/' || c == '>'; };
    while (at < text.size() && !name_ends(text[at])) ++at;
    while (at < text.size() && text[at] != '>') {
        if (is_markup_space(text[at]) || text[at] == '/') {
            ++at;
            continue;
        }
        const std::size_t name_from = at;
        while (at < text.size() && !name_ends(text[at])) ++at;
        names.push_back(text.substr(name_from, at - name_from));
        while (at < text.size() && is_markup_space(text[at])) ++at;
        if (at < text.size() && text[at] == '=') ++at;
        while (at < text.size() && is_markup_space(text[at])) ++at;
        // Not an attribute the parser takes: the rest of the tag is its to refuse.
        if (names.back().empty() || at >= text.size() || (text[at] != '"' && text[at] != '\''))
            return index_past(text, at, ">");
        const std::size_t value_end = std::min(text.find(text[at], at + 1), text.size());
        for (++at; at < value_end; ++at) {
            if (text[at] == '<') return not_well_formed("'<' in an attribute value");
            if (text[at] != '&') continue;
            // A reference holds no quote, so it ends inside the value.
            const auto length = reference_length(text, at);
            if (!length) return fail(std::move(length.error()));
            at += *length - 1;
        }
        at = std::min(value_end + 1, text.size());
    }
    // Sorted, so that a tag with many attributes costs no more than its sort.
    std::sort(names.begin(), names.end());
    if (const auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
        return not_well_formed(fmt::format("attribute '{}' given twice", *twice));
    return std::min(at + 1, text.size());
}

}  // namespace

Result<void> check_well_formed(std::string_view text) {
    // Forbidden everywhere, comments and CDATA sections included: the
    // controls, and U+FFFE and U+FFFF (EF BF BE, EF BF BF).
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return not_well_formed(fmt::format("control character 0x{:02X}", static_cast<unsigned>(byte)));
        if (byte == 0xEF && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBF) {
            const auto last = static_cast<unsigned char>(text[at + 2]);
            if (last == 0xBE || last == 0xBF)
                return not_well_formed(last == 0xBE ? "character U+FFFE XML does not allow"
                                                    : "character U+FFFF XML does not allow");
        }
    }
    std::vector<std::string_view> names;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        if (rest[0] == '&') {
            const auto length = reference_length(text, i);
            if (!length) return fail(std::move(length.error()));
            i += *length;
        } else if (rest.starts_with("]]>")) {
            return not_well_formed("']]>' outside a CDATA section");
        } else if (rest[0] != '<') {
            ++i;
        } else if (rest.starts_with("<!--")) {
            // A comment holds no "--" but its end ("--->" included).
            const auto dashes = text.find("--", i + 4);
            if (dashes == std::string_view::npos) {
                i = text.size();
            } else if (text.substr(dashes).starts_with("-->")) {
                i = dashes + 3;
            } else {
                return not_well_formed("'--' inside a comment");
            }
        } else if (rest.starts_with("<![CDATA[")) {
            i = index_past(text, i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            const std::string_view target = rest.substr(2, rest.find_first_of(" \t\n\r?", 2) - 2);
            if (core::eq_ignore_ascii_case(target, "xml")) return not_well_formed("XML declaration inside content");
            i = index_past(text, i + 2, "?>");
        } else if (rest.starts_with("</") || rest.starts_with("<!")) {
            i = index_past(text, i + 2, ">");
        } else {
            auto past_tag = check_start_tag(text, i + 1, names);
            if (!past_tag) return fail(std::move(past_tag.error()));
            i = *past_tag;
        }
    }
    return {};
}

}  // namespace kelm::xml
