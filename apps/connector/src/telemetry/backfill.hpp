// Backfill: replays a time window of data.db into the durable push queue in
// chunks of 500 rows, marks each record as replayed, and keeps a checkpoint
// in the queue's own database after each stored chunk so that a stopped
// replay continues where it left off when started again with the same window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::telemetry {

inline constexpr std::int64_t kBackfillChunk = 500;
// Above this many waiting records the replay waits for the push queue.
inline constexpr std::int64_t kBackfillMaxDepth = 20000;

// Why the push queue did not store a chunk. `blocked` is the refusal of a
// full queue under `on_full: block` (nothing stored; try again later).
struct PushError {
    bool blocked = false;
    std::string message;
};

// What the replay needs from the durable push queue. The queue itself comes
// with the push delivery; until then this is the seam it plugs into.
class BackfillQueue {
public:
    virtual ~BackfillQueue() = default;
    // Records queued plus records in the pending batch; read without a lock.
    virtual std::int64_t depth() const = 0;
    // Stores the records (in order) and returns once they are stored.
    virtual std::expected<void, PushError> enqueue_push(std::vector<core::CanonicalMachineData> records) = 0;
    // An integer of the queue's push_meta table; none when absent.
    virtual Result<std::optional<std::int64_t>> get_meta(const std::string& key) = 0;
    virtual Result<void> set_meta(const std::string& key, std::int64_t value) = 0;
};

struct BackfillStatus {
    bool running = false;
    std::string start;
    std::string end;
    // RFC 3339 (UTC, "+00:00") of the last stored chunk's last row.
    std::optional<std::string> checkpoint;
    std::uint64_t replayed = 0;
    std::optional<std::string> error;
    bool operator==(const BackfillStatus&) const = default;
};

// Unix milliseconds of an RFC 3339 text (surrounding white space ignored,
// the part below a millisecond dropped), or "'{}' is not an RFC 3339
// timestamp" with the text unchanged.
Result<std::int64_t> parse_timestamp_ms(std::string_view text);

// "backfill_cp2:" + start + ":" + end (+ ":" + device id); the checkpoint
// is this key + ":ts" and + ":id".
std::string backfill_checkpoint_key(const std::string& start, const std::string& end,
                                    const std::optional<std::string>& device_id);

// The window of one replay, as the loader normalised the `backfill` settings
// of the push delivery: both ends RFC 3339, optionally one device, at most
// `max_records_per_sec` records a second (0: no pacing).
struct BackfillWindow {
    std::string start;
    std::string end;
    std::optional<std::string> device_id;
    std::uint64_t max_records_per_sec = 1000;
};

// Sleeps for the duration; false when the stop was requested first.
using BackfillSleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

// The handle the connector runtime holds: the shared status and the slot of
// the running replay.
class Backfill {
public:
    explicit Backfill(BackfillSleep sleep = {});
    ~Backfill();
    Backfill(const Backfill&) = delete;
    Backfill& operator=(const Backfill&) = delete;

    // Starts a replay of the window unless one is running ("Backfill already
    // running; ignoring new request").
    void start(const BackfillWindow& window, TelemetryStore store, std::shared_ptr<BackfillQueue> queue);
    // Stops the replay at its next wait; the checkpoint stays at the last
    // stored chunk and the status keeps its fields with `running` false.
    void stop();
    // Waits until the current replay task has ended.
    void wait();
    // A copy of the status; none before the first start.
    std::optional<BackfillStatus> status() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelm::telemetry
