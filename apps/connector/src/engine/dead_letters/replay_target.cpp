/*
 * Turns the raw fields of a replay request into a checked target and a bounded wait, working from
 * the arguments alone and keeping no state between calls.
 */
#include "engine/dead_letters/replay_target.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::pipeline::dead_letters {

std::expected<ReplayTarget, store::DeadLetterError> parse_replay_target(const std::optional<std::string>& to,
                                                                        const std::optional<std::string>& node) {
    std::optional<std::string> named;
    // A blank node is dropped before `to` is looked at, so `source` beside a node of spaces still
    // reads as the source.
    if (node) {
        const auto trimmed = core::trim_unicode(*node);
        if (!trimmed.empty()) named = std::string(trimmed);
    }
    const std::string_view word = to ? core::trim_unicode(*to) : std::string_view();
    if (word.empty()) {
        if (named) return ReplayTarget{ReplayTarget::Kind::Node, std::move(named)};
        return ReplayTarget{};
    }
    if (word == "node") return ReplayTarget{ReplayTarget::Kind::Node, std::move(named)};
    if (word == "source") {
        if (named) return std::unexpected(store::DeadLetterError::invalid("`node` only goes with `to: \"node\"`"));
        return ReplayTarget{};
    }
    return std::unexpected(
        store::DeadLetterError::invalid(fmt::format("unknown replay target '{}' (source or node)", word)));
}

std::chrono::milliseconds replay_wait(std::optional<std::uint64_t> wait_ms, std::chrono::milliseconds fallback) {
    if (!wait_ms) return fallback;
    const auto cap = static_cast<std::uint64_t>(kMaxReplayWait.count());
    // Capping while still unsigned keeps the cast in range: UINT64_MAX becomes 120000, where
    // casting first would give -1.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*wait_ms, cap)));
}

}  // namespace kelm::pipeline::dead_letters
