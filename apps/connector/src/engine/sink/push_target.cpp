// The push target: endpoint check, asset stamp, preprocessing, then the
// non-waiting hand-off or the wait for the stored confirmation.
#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/health_counters.hpp"
#include "core/text.hpp"
#include "engine/sink/outcome_channel.hpp"
#include "engine/sink/sink_targets.hpp"
#include "sinks/push_client/push_client.hpp"

namespace kelm::pipeline::sink {

namespace asio = boost::asio;

// Looks at a single entry, the first key not below the prefix. The closing colon keeps machines
// apart: for source `modbus` and machine `m1` the prefix is `modbus:m1:`, which a key of `m10`
// does not match. An empty id counts as no mapping.
std::optional<std::string> resolved_asset_id(const AssetMapping& mapping, std::string_view source,
                                             std::string_view machine_id) {
    const std::string prefix = fmt::format("{}:{}:", source, machine_id);
    auto entry = mapping.first_at_or_after(prefix);
    if (!entry || !entry->first.starts_with(prefix) || entry->second.empty()) return std::nullopt;
    return std::move(entry->second);
}

// Returns either the records to send or a finished `unconfigured` outcome, so the caller must
// check which one it holds. The endpoint is read from the current settings on each call.
std::variant<std::vector<core::CanonicalMachineData>, SinkOutcome> prepare_push_records(
    const SinkDelivery& delivery, std::string_view source, const core::CanonicalMachineData& record) {
    const auto& client = delivery.handles.push;
    if (!client || core::trim_unicode(client->settings()->push_endpoint).empty())
        return SinkOutcome{"push", "unconfigured", "connector.push_endpoint is not set"};
    std::optional<std::string> asset;
    if (delivery.mapping) asset = resolved_asset_id(*delivery.mapping, source, record.machine.id);
    std::vector<core::CanonicalMachineData> records;
    if (delivery.preprocessor) {
        // The preprocessor is shared between deliveries and guarded by its own mutex. The lock
        // ends with this block, before the records are stamped.
        std::lock_guard lock(delivery.preprocessor->mutex);
        records = delivery.preprocessor->preprocessor.process(source, record);
    } else {
        records.push_back(record);
    }
    // Stamped after preprocessing, so that whatever records the preprocessor returned carry the
    // id.
    if (asset)
        for (auto& r : records) r.metadata["resolved_asset_id"] = nlohmann::json(*asset);
    return records;
}

SinkOutcome hand_off_push(sinks::push_client::PushClient& client,
                          const std::vector<core::CanonicalMachineData>& records) {
    // A refusal does not stop the loop; the remaining records are still offered. One refused
    // record is enough to lose the `ok`, and an empty list counts as `ok`.
    bool all = true;
    for (const auto& record : records)
        if (client.hand_off(record) != sinks::push_client::HandOff::sent) all = false;
    if (all) return {"push", "ok", std::nullopt};
    // Asked only after a refusal, to tell a blocked client from a queue that just turned the
    // record away.
    if (client.blocked_now()) return {"push", "blocked", std::string(sinks::push_client::kPushBlockedText)};
    return {"push", "dropped", "push queue rejected the record"};
}

asio::awaitable<SinkOutcome> deliver_push(std::chrono::milliseconds timeout,
                                          std::shared_ptr<sinks::push_client::PushClient> client,
                                          std::vector<core::CanonicalMachineData> records) {
    auto executor = co_await asio::this_coro::executor;
    // Answered at once, because waiting for a confirmation from a client that is shutting down
    // would only use up the timeout. The drop is counted here.
    if (client->shutting_down()) {
        core::health_counters().add(core::HealthCounter::push_dropped_total);
        co_return SinkOutcome{
            "push", "dropped",
            fmt::format("push queue did not store the record: {}", sinks::push_client::kPushShutDownText)};
    }
    // Shared with the callback, which may run after the wait below has timed out. The callback's
    // copy keeps the channel alive until then.
    auto answer = std::make_shared<OutcomeChannel>(executor);
    client->enqueue_push(std::move(records), [answer](sinks::push_client::EnqueueResult stored) {
        if (stored) return answer->complete({"push", "ok", std::nullopt});
        if (stored.error().blocked) return answer->complete({"push", "blocked", stored.error().message});
        answer->complete(
            {"push", "dropped", fmt::format("push queue did not store the record: {}", stored.error().message)});
    });
    co_return co_await answer->wait(timeout, "push");
}

}  // namespace kelm::pipeline::sink
