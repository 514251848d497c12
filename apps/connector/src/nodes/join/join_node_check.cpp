/*
 * Turns the optional texts and numbers of a join's settings into checked values, returning at the
 * first one that breaks a rule. Settings left out keep the defaults of PreparedJoinSettings or
 * take the standard time-out.
 */
#include "nodes/join/join_node_check.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/setting_checks.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::join {

Result<PreparedJoinSettings> check_join_node(const JoinNodeSpec& spec) {
    PreparedJoinSettings out;
    // Absent and blank both end up empty and keep the array default. The comparison is
    // case-sensitive, so "Object" is refused.
    const auto merge = spec.merge ? core::trim_unicode(*spec.merge) : std::string_view{};
    if (merge == "object") {
        out.merge = JoinMerge::object;
    } else if (!merge.empty() && merge != "array") {
        return fail(fmt::format("`merge` must be `array` or `object`, got '{}'", merge));
    }
    // Only an absent time-out takes the default; an explicit 0 is refused below.
    const std::uint64_t timeout_ms = spec.timeout_ms.value_or(kJoinDefaultTimeoutMs);
    if (timeout_ms < 1 || timeout_ms > kJoinMaxTimeoutMs)
        return fail(fmt::format("`timeout_ms` must be 1..={}, got {}", kJoinMaxTimeoutMs, timeout_ms));
    out.timeout = std::chrono::milliseconds(timeout_ms);
    auto pick = model::optional_path_segments("pick", spec.pick);
    // The path check's own message is passed on unchanged.
    if (!pick) return fail(std::move(pick.error()));
    out.pick = std::move(*pick);
    auto into = model::optional_path_segments("into", spec.into);
    if (!into) return fail(std::move(into.error()));
    // The join builds one object per segment: a record as deep as the path.
    if (into->size() > values::kMaxWrittenPathSegments)
        return fail(fmt::format("`into` has more than {} segments", values::kMaxWrittenPathSegments));
    out.into = std::move(*into);
    return out;
}

}  // namespace kelm::pipeline::nodes::join
