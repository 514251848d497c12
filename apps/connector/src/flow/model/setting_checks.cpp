// Shared checks of node settings.
#include "flow/model/setting_checks.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "flow/model/id_rule.hpp"
#include "flow/values/record_path.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::pipeline::model {

namespace {

// Counts the whole name, dots included.
constexpr std::size_t kMaxDottedNameBytes = 96;

bool lower_ascii(char c) {
    return c >= 'a' && c <= 'z';
}

bool dotted_name_segment(std::string_view segment) {
    // The empty test has to come first: front() on an empty view is undefined.
    if (segment.empty() || !lower_ascii(segment.front())) return false;
    return std::all_of(segment.begin() + 1, segment.end(),
                       [](char c) { return lower_ascii(c) || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// The result is a view into the caller's string, which must outlive it and stay unchanged.
std::optional<std::string_view> given_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = core::trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// "é" is the bytes C3 A9: C3 masked with C0 gives C0 and counts, A9 gives 80 and does not, so the
// length is 1. The text is not checked for valid UTF-8.
std::size_t text_chars(std::string_view text) {
    // Every byte but a continuation byte starts a character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Result<Template> parse_template_setting(std::string_view name, std::string_view text) {
    auto parsed = Template::parse(text);
    if (!parsed) return fail(fmt::format("`{}` {}", name, parsed.error().message));
    return std::move(*parsed);
}

Result<Template> parse_placeholder_template(std::string_view name, std::string_view text, std::string_view tail) {
    auto parsed = parse_template_setting(name, text);
    // A parse failure skips this test and is returned with its own message. The doubled braces are
    // fmt's escape, so the message shows `${path}`.
    if (parsed && parsed->placeholder_count() == 0)
        return fail(fmt::format("`{}` '{}' has no ${{path}} placeholder{}", name, text, tail));
    return parsed;
}

Result<std::optional<Template>> parse_optional_template(std::string_view name, const std::optional<std::string>& text) {
    // Absent and blank settings end here as a success without a template, so the caller can tell
    // them from a parse error.
    auto given = given_text(text);
    if (!given) return std::optional<Template>{};
    auto parsed = parse_template_setting(name, *given);
    // The message already names the setting, so it is passed on without a second prefix.
    if (!parsed) return fail(std::move(parsed.error()));
    return std::optional<Template>(std::move(*parsed));
}

Result<std::string> check_header_name(std::string_view key, std::string_view text) {
    auto name = core::trim_unicode(text);
    if (!core::is_valid_header_name(name))
        return fail(fmt::format("`{}` '{}' is not a valid HTTP header name", key, text));
    // HTTP header names ignore case, so one lower-case spelling lets later comparisons be exact.
    return core::ascii_lower(name);
}

Result<void> parse_field_path(std::string_view text) {
    // An empty text has no segment to scan, so it counts as failed at once and the loop is
    // skipped.
    bool empty_segment = text.empty();
    std::size_t start = 0;
    while (!empty_segment) {
        auto dot = text.find('.', start);
        auto end = dot == std::string_view::npos ? text.size() : dot;
        // Covers leading, doubled and trailing dots. For "a..b" the second round has start and dot
        // both at 2; for "a." the second round starts at 2, the end of the text.
        if (end == start) empty_segment = true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (empty_segment) return fail(fmt::format("'{}' is not a dot-path like `order.cost_centre`", text));
    return {};
}

Result<void> check_field_path(std::string_view prefix, std::string_view text) {
    if (auto r = parse_field_path(text); !r) return fail(fmt::format("{}{}", prefix, r.error().message));
    return {};
}

Result<void> check_written_path(std::string_view prefix, std::string_view text) {
    // The shape is checked first, so the dots counted below are known to separate non-empty
    // segments.
    if (auto r = check_field_path(prefix, text); !r) return r;
    // n dots make n + 1 segments, hence `>=`: with a limit of 126, a path with 125 dots passes and
    // one with 126 fails.
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) >= values::kMaxWrittenPathSegments)
        return fail(fmt::format("{}has more than {} segments", prefix, values::kMaxWrittenPathSegments));
    return {};
}

// The rule itself lives in is_plain_name; only the wording is added here, and it must be kept in
// step with that rule.
Result<void> check_ledger_name(std::string_view key, std::string_view text) {
    if (!is_plain_name(text))
        return fail(
            fmt::format("`{}` must be 1-64 characters of letters, digits, '-', '_' or '.' (got '{}')", key, text));
    return {};
}

Result<const date::time_zone*> timezone_error(const std::optional<std::string>& text) {
    auto name = text ? core::trim_unicode(*text) : std::string_view{};
    // Absent and blank settings both arrive here as an empty view, so one test covers the default.
    if (name.empty()) name = "UTC";
    // Success carries the zone itself; the error is returned only when the lookup gives null.
    if (const auto* zone = scheduler::find_zone(name)) return zone;
    return fail(fmt::format("`timezone` '{}' is not an IANA zone like Asia/Jakarta", name));
}

Result<std::vector<std::string>> optional_path_segments(std::string_view name, const std::optional<std::string>& text) {
    std::vector<std::string> out;
    auto trimmed = text ? core::trim_unicode(*text) : std::string_view{};
    // An empty list is a success and means that no path was given; a given path yields at least
    // one segment.
    if (trimmed.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto dot = trimmed.find('.', start);
        // With no dot left, npos as the count takes the rest of the text. "a.bc" gives "a" from 0,
        // then "bc" from 2. Blanks around inner dots stay part of the segments.
        auto segment = trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (segment.empty()) return fail(fmt::format("`{}` '{}' is not a dot path (empty segment)", name, trimmed));
        out.emplace_back(segment);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// No trimming is done, so surrounding blanks make a name invalid. The caller gets only yes or no
// and words its own message.
bool check_dotted_name(std::string_view text) {
    if (text.size() > kMaxDottedNameBytes) return false;
    std::size_t segments = 0;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        // An empty text and a trailing dot both produce an empty segment, which is refused here.
        if (!dotted_name_segment(text.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        ++segments;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A single word such as "payment" passes the segment test but is refused for having no dot.
    return segments >= 2;
}

}  // namespace kelm::pipeline::model
