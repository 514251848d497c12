// Shared checks of node settings.
#include "pipeline/model/setting_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "pipeline/model/id_rule.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::pipeline::model {

Result<std::string> check_header_name(std::string_view key, std::string_view text) {
    // `name` is a view into `text`, so nothing is copied until the lower-cased result. The error
    // quotes `text` untrimmed, to show the setting as it was written.
    auto name = core::trim_unicode(text);
    if (!core::is_valid_header_name(name))
        return fail(fmt::format("`{}` '{}' is not a valid HTTP header name", key, text));
    return core::ascii_lower(name);
}

Result<void> parse_field_path(std::string_view text) {
    bool empty_segment = text.empty();
    std::size_t start = 0;
    while (!empty_segment) {
        auto dot = text.find('.', start);
        auto end = dot == std::string_view::npos ? text.size() : dot;
        // A segment is empty when its end is its start. In "a..b" the second round starts at 2 and
        // finds a dot at 2. In "a." it starts at 2, the size, finds no dot and ends at 2 as well.
        if (end == start) empty_segment = true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (empty_segment) return fail(fmt::format("'{}' is not a dot-path like `order.cost_centre`", text));
    return {};
}

Result<void> check_ledger_name(std::string_view key, std::string_view text) {
    if (!is_plain_name(text))
        return fail(
            fmt::format("`{}` must be 1-64 characters of letters, digits, '-', '_' or '.' (got '{}')", key, text));
    return {};
}

Result<const date::time_zone*> timezone_error(const std::optional<std::string>& text) {
    auto name = text ? core::trim_unicode(*text) : std::string_view{};
    // Absent, empty and all-blank settings meet here as an empty view, so the lookup and the error
    // below always have a name.
    if (name.empty()) name = "UTC";
    if (const auto* zone = scheduler::find_zone(name)) return zone;
    return fail(fmt::format("`timezone` '{}' is not an IANA zone like Asia/Jakarta", name));
}

Result<std::vector<std::string>> optional_path_segments(std::string_view name, const std::optional<std::string>& text) {
    std::vector<std::string> out;
    auto trimmed = text ? core::trim_unicode(*text) : std::string_view{};
    // No path is a success with an empty list, which callers must tell apart from the error for an
    // empty segment.
    if (trimmed.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto dot = trimmed.find('.', start);
        // Without a further dot the count is npos and the rest is taken. After a trailing dot
        // `start` equals the size, which substr allows; it gives an empty segment, and the path
        // fails.
        auto segment = trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (segment.empty()) return fail(fmt::format("`{}` '{}' is not a dot path (empty segment)", name, trimmed));
        out.emplace_back(segment);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace kelm::pipeline::model
