// Delivery of one record of a sink node to its sink targets (the live hub,
// push, NATS, MQTT, local storage, ClickHouse, PostgreSQL). A delivery never
// fails as a whole: each target ends in a status word, and the sink node
// decides from the report whether it failed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sources/runtime/connector.hpp"
#include "sources/runtime/data_hub.hpp"
#include "core/machine_record.hpp"
#include "sinks/push/preprocess.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::sink {

// The tag mapping table as the push target reads it. Its owner answers
// under its own read lock.
class AssetMapping {
public:
    virtual ~AssetMapping() = default;
    // The first entry whose key is at or after `key` in byte order: its key
    // and asset id; none past the end.
    virtual std::optional<std::pair<std::string, std::string>> first_at_or_after(std::string_view key) const = 0;
};

struct LockedPreprocessor {
    explicit LockedPreprocessor(sinks::push::PreProcessConfig config) : preprocessor(std::move(config)) {}
    std::mutex mutex;
    sinks::push::Preprocessor preprocessor;
};

// Runs blocking work on the pool for it.
using BlockingRun = std::function<void(std::function<void()>)>;

// What a sink node delivers through.
struct SinkDelivery {
    std::shared_ptr<connector::DataHub> hub;
    connector::SinkHandles handles;
    std::shared_ptr<const AssetMapping> mapping;
    // Present when `connector.preprocess` is set.
    std::shared_ptr<LockedPreprocessor> preprocessor;
    // Where the storage insert runs when the store has no writer; unset:
    // inline.
    BlockingRun blocking;
};

struct SinkOutcome {
    std::string sink;
    std::string status;
    std::optional<std::string> message;
    // A failure no later attempt can change (a record too large to publish).
    bool permanent = false;
    bool operator==(const SinkOutcome&) const = default;
};

struct DeliveryReport {
    // (sink name, message) of each target neither accepted nor unconfigured.
    std::vector<std::pair<std::string, std::string>> failures;
    // The sinks among the failures whose failure is permanent.
    std::vector<std::string> permanent;
    std::string clickhouse;
    std::string postgres;
    bool hub = false;
    bool push = false;
    bool nats = false;
    bool mqtt = false;
    bool storage = false;
    bool operator==(const DeliveryReport&) const = default;
};

// Delivers `record` to every target set in `targets`. With `await_store`
// the push target waits until the push queue has stored the records, so an
// acknowledgement settled after it means they are stored. The targets that
// confirm later (the MQTT and NATS queues, the ClickHouse and PostgreSQL
// backlogs) each take one part of `ack`, the record's acknowledgement, with
// the message or row they queue; the delivery itself never waits for them.
boost::asio::awaitable<DeliveryReport> deliver_to_sinks(const SinkDelivery& delivery, std::string_view source,
                                                        const core::CanonicalMachineData& record,
                                                        const sinks::SinkKinds& targets,
                                                        std::chrono::milliseconds timeout, bool await_store,
                                                        const core::Ack* ack = nullptr);

// Whether a delivery let nothing take the record: no target accepted it
// (an empty selection, or only unconfigured targets) and none failed.
bool nothing_accepted(const DeliveryReport& report);

// ---- Pieces the delivery is made of ----

// The report of an outcome list; warns once per process about each
// unconfigured sink and about every failure.
DeliveryReport build_delivery_report(const std::vector<SinkOutcome>& outcomes, std::string_view source);

// The subject prefix, a dot and the machine id with every byte other than
// A-Z, a-z, 0-9, "_" and "-" written as "%XX".
std::string nats_subject(std::string_view prefix, std::string_view machine_id);

// The asset of (source, machine id): the first mapping key at or after
// "{source}:{machine id}:" that begins with it, when its asset is not empty.
std::optional<std::string> resolved_asset_id(const AssetMapping& mapping, std::string_view source,
                                             std::string_view machine_id);

// The push records of one delivery (preprocessed, asset stamped), or the
// "unconfigured" outcome when no endpoint is set.
std::variant<std::vector<core::CanonicalMachineData>, SinkOutcome> prepare_push_records(
    const SinkDelivery& delivery, std::string_view source, const core::CanonicalMachineData& record);

// Hands each prepared record to the writer without waiting.
SinkOutcome hand_off_push(sinks::push_client::PushClient& client,
                          const std::vector<core::CanonicalMachineData>& records);

// Waits (up to `timeout`) until the push queue stored the records.
boost::asio::awaitable<SinkOutcome> deliver_push(std::chrono::milliseconds timeout,
                                                 std::shared_ptr<sinks::push_client::PushClient> client,
                                                 std::vector<core::CanonicalMachineData> records);

}  // namespace kelm::pipeline::sink
