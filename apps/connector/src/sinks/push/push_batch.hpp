// Batch envelopes: records waiting in the push queue are sealed into one
// stored row, either wrapped unchanged and signed (`hmac`) or expanded into
// flat readings for the receiving application (`kelmdesk`). Also when a batch
// is cut, and the release of waiting records when batching is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/machine_record.hpp"
#include "sinks/push/push_protocol.hpp"
#include "sinks/push/push_settings.hpp"

namespace kelm::sinks::push {

enum class BatchFormat : std::uint8_t { hmac, kelmdesk };

// Only the exact word "kelmdesk" selects readings; anything else is `hmac`.
BatchFormat batch_format(const BatchPushConfig& batch);

// Batching runs while the section is present and enabled over a durable queue.
bool batching_in_effect(const std::optional<BatchPushConfig>& batch, bool durable_queue);

// One waiting record taken into a batch: its row id and stored text.
struct PendingRecord {
    std::int64_t id = 0;
    std::string_view text;
};

struct BatchEnvelope {
    PushRowKind kind = PushRowKind::hmac_batch;
    std::string text;
};

// Taken records that cannot be sent in any envelope: they go to the dead
// letters with this reason, in the same transaction as the envelopes.
struct UnsendableRecords {
    std::vector<std::int64_t> ids;
    std::string reason;
};

// What the sealing transaction stores. When `ok` is false nothing may be
// committed: the records keep waiting.
struct BatchBuild {
    bool ok = false;
    std::vector<BatchEnvelope> envelopes;
    std::vector<UnsendableRecords> unsendable;
};

// The store's persistent batch sequence, advanced inside the sealing
// transaction (so an uncommitted seal gives its numbers back).
using NextSequence = std::function<Result<std::uint64_t>()>;

BatchBuild build_hmac_batch(std::string_view connector_name, std::span<const PendingRecord> records,
                            const NextSequence& next_sequence);
// `sent_at` is written as the envelopes' metadata.sentAt.
BatchBuild build_kelmdesk_batch(std::span<const PendingRecord> records, const NextSequence& next_sequence,
                                core::Instant sent_at);

// One measured parameter of a record, as a `kelmdesk` reading carries it.
struct ExpandedParameter {
    std::string name;
    std::string unit;
    std::variant<std::string, double> value;
    std::optional<core::DataQuality> quality;
};

std::vector<ExpandedParameter> expand_parameters(const core::CanonicalMachineData& record);

// ---- When a batch is cut ----

struct SealOutcome {
    std::uint64_t records = 0;
    std::uint64_t envelopes = 0;
};

// What the batching needs of the queue store.
class BatchQueueOps {
public:
    virtual ~BatchQueueOps() = default;
    // The live count of records waiting for a batch (may read below 0).
    virtual std::int64_t pending_records() const = 0;
    // The sealing transaction: takes up to `max_records` waiting records in id
    // order and stores what the builder of `format` makes of them.
    virtual Result<SealOutcome> seal_batch(BatchFormat format, std::uint64_t max_records,
                                           std::string connector_name) = 0;
    // Tells whoever waits for sealed envelopes.
    virtual void batch_sealed() = 0;
    // Turns every waiting record into a single push; the number released.
    virtual Result<std::uint64_t> release_pending() = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One pass of batching: nothing, the holding line of a `kelmdesk` batch
// without a token, or one sealing transaction. `first_pending_at` is the
// writer's instant of the oldest waiting record it noticed; `force` cuts a
// batch now (flush, shutdown).
void run_batching_step(BatchQueueOps& queue, const std::optional<BatchPushConfig>& batch,
                       std::string_view connector_name, std::optional<SteadyTime>& first_pending_at, bool force,
                       SteadyTime now);

// With batching off: waiting records become single pushes.
void run_release_step(BatchQueueOps& queue, std::optional<SteadyTime>& first_pending_at);

}  // namespace kelm::sinks::push
