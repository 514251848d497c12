// The push client's status snapshot: queue depth, age and bytes, the
// worker's delivery state, and the admission and capacity figures. Every
// view of push health shows this one record; taking it changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "sinks/push_client/push_client.hpp"

namespace kelm::sinks::push_client {

// A plain value with no link back to the client, so it can be kept or compared after the queue has
// moved on. An empty optional means there is no figure to give, which is different from zero.
struct PushQueueStatus {
    std::string mode;
    bool batching = false;
    std::uint64_t queued = 0;
    std::uint64_t pending_batch_records = 0;
    // Empty when the age query failed or returned no age; the other members are filled in either
    // way.
    std::optional<double> oldest_age_secs;
    std::uint64_t queue_bytes = 0;
    std::uint64_t dead = 0;
    std::uint32_t consecutive_failures = 0;
    // Seconds until the worker's next attempt, counted from when the snapshot was taken; empty
    // when no attempt lies in the future.
    std::optional<double> retry_in_secs;
    // May still hold text while consecutive_failures is 0, so its presence alone does not mean
    // that delivery is failing now.
    std::optional<std::string> last_error;
    // Whole seconds, with the milliseconds cut off: 1999 ms becomes 1. Empty until a success time
    // above zero is recorded.
    std::optional<std::int64_t> last_success_unix;
    std::uint64_t sent_total = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t dead_total = 0;
    std::string on_full;
    // Zero leaves fill_pct empty.
    std::uint64_t quota_bytes = 0;
    std::optional<double> fill_pct;
    bool blocking = false;
    std::uint64_t blocked_total = 0;
    std::uint64_t evicted_total = 0;
    std::string capacity_level;
    // Compares every member, the two running times included, so snapshots of an otherwise
    // unchanged queue can differ when taken moments apart.
    bool operator==(const PushQueueStatus&) const = default;
};

// Runs one SQLite query (the oldest ready row): call it off the I/O threads.
PushQueueStatus push_status(const PushClient& client);

}  // namespace kelm::sinks::push_client

namespace kelm::core {

// Maps each member to the name it is written under. The list is kept by hand: a member added to
// the struct but not here compiles, yet is missing from the output. Names are separate strings, so
// renaming a member leaves its written name as it was. The members marked write_null() are exactly
// the optional ones.
template <>
struct RecordInfo<sinks::push_client::PushQueueStatus> {
    using C = sinks::push_client::PushQueueStatus;
    static constexpr std::string_view name = "PushQueueStatus";
    static inline const auto fields = FieldList{field("mode", &C::mode),
                                                 field("batching", &C::batching),
                                                 field("queued", &C::queued),
                                                 field("pending_batch_records", &C::pending_batch_records),
                                                 field("oldest_age_secs", &C::oldest_age_secs).write_null(),
                                                 field("queue_bytes", &C::queue_bytes),
                                                 field("dead", &C::dead),
                                                 field("consecutive_failures", &C::consecutive_failures),
                                                 field("retry_in_secs", &C::retry_in_secs).write_null(),
                                                 field("last_error", &C::last_error).write_null(),
                                                 field("last_success_unix", &C::last_success_unix).write_null(),
                                                 field("sent_total", &C::sent_total),
                                                 field("dropped_total", &C::dropped_total),
                                                 field("dead_total", &C::dead_total),
                                                 field("on_full", &C::on_full),
                                                 field("quota_bytes", &C::quota_bytes),
                                                 field("fill_pct", &C::fill_pct).write_null(),
                                                 field("blocking", &C::blocking),
                                                 field("blocked_total", &C::blocked_total),
                                                 field("evicted_total", &C::evicted_total),
                                                 field("capacity_level", &C::capacity_level)};
};

// Keeps including files from instantiating the writer implicitly; push_status.cpp holds the one
// explicit instantiation they link against, so the two declarations must stay in step.
extern template void write_value<sinks::push_client::PushQueueStatus>(JsonWriter&,
                                                                      const sinks::push_client::PushQueueStatus&);

}  // namespace kelm::core
