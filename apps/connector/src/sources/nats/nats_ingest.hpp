// The store of the NATS source: JetStream messages the ingest consumers take
// are matched against the devices, decoded and kept per device and concrete
// subject, each entry holding one part of its message's acknowledgement,
// until a read turns them into records. Once every part of a message is
// settled, the message is acknowledged to JetStream by the kind its outcome
// asks for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "bus/bus_settings.hpp"
#include "bus/nats/nats_connection.hpp"
#include "core/ack.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::nats {

using SteadyTime = std::chrono::steady_clock::time_point;

// Tokens split at "."; "*" takes one token, ">" one or more and ends the
// match whatever follows it in the pattern.
bool subject_matches(std::string_view pattern, std::string_view subject);
bool subject_has_wildcard(std::string_view subject);

// Seconds before JetStream redelivers a message returned on its
// `delivered`-th delivery: 2, 4, 8, 16, 32, then 60.
std::int64_t nak_delay_seconds(std::int64_t delivered);

enum class AckKind : std::uint8_t { ack, nak, in_progress, term };

// One received JetStream message, as far as acknowledging it goes.
class JsMessage {
public:
    virtual ~JsMessage() = default;
    // Hands the acknowledgement to the client without waiting.
    virtual Result<void> publish_ack(AckKind kind, std::chrono::seconds nak_delay) = 0;
    // Waits at most `limit` until the client confirms what this message's
    // connection sent.
    virtual Result<void> confirm(std::chrono::milliseconds limit) = 0;
    // Messages with the same link confirm together.
    virtual const void* link() const = 0;
};

struct IngestMessage {
    std::string subject;
    std::string payload;
    // From the reply subject; 1 when it has none or it does not read.
    std::int64_t delivered = 1;
    // The JetStream publish time, or the time of receipt.
    core::Instant timestamp;
    // The message's place in its stream; 0 when it has none (core NATS).
    std::uint64_t stream_sequence = 0;
    std::unique_ptr<JsMessage> handle;
};

struct PendingMessage {
    std::optional<core::Ack> ack;
    std::optional<std::string> error;
    nlohmann::json value;
    core::Instant timestamp;
    // What it holds: its decoded value's weight and its payload (the
    // message stays with the client until it is acknowledged).
    std::size_t weight = 0;
};

struct SubjectSlot {
    std::string machine_id;
    std::string subject;
    std::deque<PendingMessage> queue;
    // The sum of its messages' weights.
    std::size_t queued_bytes = 0;
    SteadyTime created_at;
    std::optional<SteadyTime> last_seen;
    std::optional<SteadyTime> last_offline;
    // The latest place in the stream a message of this subject came from: a
    // redelivered older one must not pass for the newest value.
    std::uint64_t newest_sequence = 0;
};

struct DeviceStats {
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;
    std::uint64_t data_points = 0;
};

struct IngestTiming {
    std::chrono::milliseconds in_progress_every{40000};
    std::chrono::milliseconds ack_limit{5000};
    // Of the durable consumers.
    std::chrono::milliseconds ack_wait{120000};
    // One pull request's life, and the server's heartbeat within it. The
    // server refuses a heartbeat of half the life or more ("heartbeat value
    // too large"), so it is set just below half.
    std::chrono::milliseconds fetch_expires{30000};
    std::chrono::milliseconds heartbeat{14000};
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_cap{30000};
    int step_seconds = 10;
    std::chrono::milliseconds reconnect_wait{2000};
};

inline constexpr std::size_t kMaxSubjectsPerDevice = 1024;
inline constexpr std::size_t kStreamQueueBound = 1024;
inline constexpr auto kOfflineAfter = std::chrono::seconds(60);
inline constexpr std::uint8_t kLatestBit = 1;
inline constexpr std::uint8_t kStreamBit = 2;

inline int mode_index(bus::IngestMode mode) {
    return mode == bus::IngestMode::latest ? 0 : 1;
}
inline const char* mode_word(bus::IngestMode mode) {
    return mode == bus::IngestMode::latest ? "latest" : "stream";
}

class AckSettler;

// The most the queues of one ingest hold, in weight: a publisher's payloads
// of near a MiB each decode to many times that, and the server hands out up
// to its ack-pending limit of them.
inline constexpr std::size_t kQueuedBytesBound = std::size_t{64} << 20;

// Shared by the adapter, its ingest task, the consumer runs and the
// acknowledgement thread.
class NatsIngestState {
public:
    NatsIngestState(std::vector<bus::NatsDevice> devices, SteadyTime now, IngestTiming timing = {},
                    std::size_t queued_bytes_bound = kQueuedBytesBound);
    ~NatsIngestState();
    NatsIngestState(const NatsIngestState&) = delete;
    NatsIngestState& operator=(const NatsIngestState&) = delete;

    const std::vector<bus::NatsDevice>& devices() const { return devices_; }
    const IngestTiming& timing() const { return timing_; }
    // Bit 0: a `latest` device exists; bit 1: a `stream` device.
    std::uint8_t wanted() const { return wanted_; }

    // Queues the message for every device of `mode` whose subject matches;
    // acknowledges it with the settled messages when none does.
    void handle_message(IngestMessage message, bus::IngestMode mode, SteadyTime now);

    // Every queued entry as a record with its part, slots in key order; an
    // offline record for each slot silent for a minute.
    std::vector<AckedRecord> take_records(SteadyTime now, core::Instant wall_now);
    // The parts of every queued entry, the queues emptied (the slots stay).
    std::vector<core::Ack> drain();
    // How many entries the queues hold.
    std::size_t queued() const;

    AdapterDescriptor descriptor(std::string_view adapter_name) const;
    std::vector<DeviceDescriptor> device_descriptors(SteadyTime now) const;

    void set_consumer_error(int consumer, std::string text);
    void mark_attached(int consumer);
    std::optional<std::string> last_ack_error() const;
    // Records the failure of an acknowledgement send.
    void ack_failed(const std::string& why);
    void ack_succeeded();

    // The ingest task's connection while it runs (none: it has ended). Held
    // after `stop` is set, it is closed at once.
    void hold_client(std::shared_ptr<bus::NatsClient> client);
    // Closes the held connection, so a pull the server holds for up to its
    // expiry ends now; for the final stop, once no acknowledgement is due.
    void cut_connection();

    // Holds the consumer of `mode` until every queue of its devices has room
    // for `batch` more entries, or `stop` is set. Pulling into a full queue
    // would only hand its oldest entries back for a delayed redelivery.
    void wait_for_room(bus::IngestMode mode, std::size_t batch);
    // Wakes a consumer held for room, to look at `stop` again.
    void wake_consumers();

    std::atomic<std::uint8_t> attached{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> legacy_deleted{false};
    std::atomic<std::uint64_t> unmatched{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> overflowed{0};
    std::atomic<std::uint64_t> ack_errors{0};
    std::atomic<std::uint64_t> redelivered{0};
    std::atomic<std::uint64_t> terminated{0};
    std::atomic<bool> ack_failing{false};
    // Acknowledgements sent per kind, confirmed or not.
    std::array<std::atomic<std::uint64_t>, 4> acks_sent{};

private:
    // Acknowledges a message no device of this consumer takes.
    void settle_unwanted(IngestMessage& message);
    void queue_for_device(std::size_t index, const IngestMessage& message, core::Ack part, SteadyTime now);

    std::vector<bus::NatsDevice> devices_;
    std::vector<bool> wildcard_;
    IngestTiming timing_;
    std::uint8_t wanted_ = 0;
    mutable std::mutex mutex_;
    // Signalled when the read side empties queues.
    std::condition_variable room_;
    std::vector<DeviceStats> stats_;
    std::array<std::optional<std::string>, 2> last_error_;
    std::optional<std::string> last_ack_error_;
    std::optional<std::string> last_read_;
    std::map<std::pair<std::size_t, std::string>, SubjectSlot> slots_;
    std::size_t queued_bytes_bound_;
    std::size_t queued_bytes_ = 0;
    // A stream message was refused for weight since records were last taken.
    bool weight_refused_ = false;
    std::uint64_t data_points_ = 0;
    std::shared_ptr<AckSettler> settler_;
    std::mutex client_mutex_;
    std::shared_ptr<bus::NatsClient> client_;
};

// The record of one queued entry (source "nats").
core::CanonicalMachineData nats_record(const SubjectSlot& slot, const bus::NatsDevice& device,
                                       const PendingMessage& message);

}  // namespace kelm::sources::nats
