// What a replay answers, alone or letter by letter in a bulk replay, in the
// JSON forms the API and the MCP tools send back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::dead_letters {

struct ReplayOutcome {
    std::int64_t id = 0;
    // "done", "failed", "retry" or "pending".
    std::string result;
    // The masked failure text of a failed or retried record.
    std::optional<std::string> error;
    std::uint64_t invocation_id = 0;
    // "source", or "node:" and the node id.
    std::string target;
    bool operator==(const ReplayOutcome&) const = default;
};

// A letter of a bulk replay that could not be replayed.
struct BulkReplayFailure {
    std::int64_t id = 0;
    std::string result = "error";
    std::string error;
    bool operator==(const BulkReplayFailure&) const = default;
};

using BulkReplayEntry = std::variant<ReplayOutcome, BulkReplayFailure>;

struct BulkReplayReply {
    // Every selected letter came back "done".
    bool ok = true;
    std::int64_t selected = 0;
    std::int64_t done = 0;
    // One entry per selected letter, in selection order.
    std::vector<BulkReplayEntry> results;
    bool operator==(const BulkReplayReply&) const = default;
};

}  // namespace kelm::pipeline::dead_letters

namespace kelm::core {

template <>
struct RecordInfo<pipeline::dead_letters::ReplayOutcome> {
    using R = pipeline::dead_letters::ReplayOutcome;
    static constexpr std::string_view name = "ReplayOutcome";
    static inline const auto fields = FieldList{
        field("id", &R::id),
        field("result", &R::result),
        field("error", &R::error).write_null(),
        field("invocation_id", &R::invocation_id),
        field("target", &R::target),
    };
};

template <>
struct RecordInfo<pipeline::dead_letters::BulkReplayFailure> {
    using R = pipeline::dead_letters::BulkReplayFailure;
    static constexpr std::string_view name = "BulkReplayFailure";
    static inline const auto fields =
        FieldList{field("id", &R::id), field("result", &R::result), field("error", &R::error)};
};

template <>
struct ChoiceInfo<pipeline::dead_letters::BulkReplayEntry> {
    static constexpr std::string_view name = "BulkReplayEntry";
    static inline const auto alternatives = std::tuple{alternative<pipeline::dead_letters::ReplayOutcome>(),
                                                       alternative<pipeline::dead_letters::BulkReplayFailure>()};
};

template <>
struct RecordInfo<pipeline::dead_letters::BulkReplayReply> {
    using R = pipeline::dead_letters::BulkReplayReply;
    static constexpr std::string_view name = "BulkReplayReply";
    static inline const auto fields = FieldList{
        field("ok", &R::ok),
        field("selected", &R::selected),
        field("done", &R::done),
        field("results", &R::results),
    };
};

extern template void write_value<pipeline::dead_letters::ReplayOutcome>(JsonWriter&,
                                                                        const pipeline::dead_letters::ReplayOutcome&);
extern template void write_value<pipeline::dead_letters::BulkReplayReply>(
    JsonWriter&, const pipeline::dead_letters::BulkReplayReply&);

}  // namespace kelm::core
