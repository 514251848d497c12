// Where a replayed dead letter re-enters the flow, and how long its caller
// waits for the verdict, as the operator's request names them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "flow/store/dead_letter.hpp"

namespace kelm::pipeline::dead_letters {

// The longest a caller waits for a replayed record's verdict, and the waits
// of a single and of a bulk replay when the request names none.
inline constexpr std::chrono::milliseconds kMaxReplayWait{120000};
inline constexpr std::chrono::milliseconds kSingleReplayWait{30000};
inline constexpr std::chrono::milliseconds kBulkReplayWait{10000};

struct ReplayTarget {
    enum class Kind { Source, Node };
    // Source: the record as the source delivered it enters its pipeline's
    // first node. Node: the record as the failing node received it enters
    // `node`, else the node that failed.
    Kind kind = Kind::Source;
    std::optional<std::string> node;
    bool operator==(const ReplayTarget&) const = default;
};

// Reads the request's `to` and `node` (both trimmed, an empty node counting
// as none): no `to` means the source, or that node when one is named.
// Failures are Invalid.
std::expected<ReplayTarget, store::DeadLetterError> parse_replay_target(const std::optional<std::string>& to,
                                                                        const std::optional<std::string>& node);

// The request's `wait_ms`, at most two minutes; `fallback` when absent.
std::chrono::milliseconds replay_wait(std::optional<std::uint64_t> wait_ms, std::chrono::milliseconds fallback);

}  // namespace kelm::pipeline::dead_letters
