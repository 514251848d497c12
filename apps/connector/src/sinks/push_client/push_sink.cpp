#include "sinks/push_client/push_sink.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/health_counters.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "sinks/outcome_channel.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/push_queue/push_queue.hpp"

namespace kelm::sinks::push_client {

namespace asio = boost::asio;

namespace {

SinkOutcome hand_off_push(PushClient& client, const std::vector<core::CanonicalMachineData>& records) {
    bool all = true;
    for (const auto& record : records)
        if (client.hand_off(record) != HandOff::sent) all = false;
    if (all) return {"push", "ok", std::nullopt};
    if (client.blocked_now()) return {"push", "blocked", std::string(kPushBlockedText)};
    return {"push", "dropped", "push queue rejected the record"};
}

// Waits (up to `timeout`) until the push queue stored the records.
asio::awaitable<SinkOutcome> store_push(std::chrono::milliseconds timeout, std::shared_ptr<PushClient> client,
                                        std::vector<core::CanonicalMachineData> records) {
    auto executor = co_await asio::this_coro::executor;
    if (client->shutting_down()) {
        core::health_counters().add(core::HealthCounter::push_dropped_total);
        co_return SinkOutcome{"push", "dropped",
                              fmt::format("push queue did not store the record: {}", kPushShutDownText)};
    }
    auto answer = std::make_shared<OutcomeChannel>(executor);
    client->enqueue_push(std::move(records), [answer](EnqueueResult stored) {
        if (stored) return answer->complete({"push", "ok", std::nullopt});
        if (stored.error().blocked) return answer->complete({"push", "blocked", stored.error().message});
        answer->complete(
            {"push", "dropped", fmt::format("push queue did not store the record: {}", stored.error().message)});
    });
    co_return co_await answer->wait(timeout, "push");
}

}  // namespace

std::optional<std::string> resolved_asset_id(const AssetMapping& mapping, std::string_view source,
                                             std::string_view machine_id) {
    const std::string prefix = fmt::format("{}:{}:", source, machine_id);
    auto entry = mapping.first_at_or_after(prefix);
    if (!entry || !entry->first.starts_with(prefix) || entry->second.empty()) return std::nullopt;
    return std::move(entry->second);
}

PushSink::PushSink(std::shared_ptr<PushClient> client, std::shared_ptr<const AssetMapping> mapping,
                   std::shared_ptr<LockedPreprocessor> preprocessor)
    : client_(std::move(client)), mapping_(std::move(mapping)), preprocessor_(std::move(preprocessor)) {}

std::variant<std::vector<core::CanonicalMachineData>, SinkOutcome> PushSink::prepare(
    std::string_view source, const core::CanonicalMachineData& record) const {
    if (!client_ || core::trim_unicode(client_->settings()->push_endpoint).empty())
        return SinkOutcome{"push", "unconfigured", "connector.push_endpoint is not set"};
    std::optional<std::string> asset;
    if (mapping_) asset = resolved_asset_id(*mapping_, source, record.machine.id);
    std::vector<core::CanonicalMachineData> records;
    if (preprocessor_) {
        std::lock_guard lock(preprocessor_->mutex);
        records = preprocessor_->preprocessor.process(source, record);
    } else {
        records.push_back(record);
    }
    if (asset)
        for (auto& r : records) r.metadata["resolved_asset_id"] = nlohmann::json(*asset);
    return records;
}

asio::awaitable<SinkOutcome> PushSink::deliver(SinkRecord in) {
    auto prepared = prepare(in.source, in.record);
    if (auto* refused = std::get_if<SinkOutcome>(&prepared)) co_return std::move(*refused);
    if (!in.await_store) co_return hand_off_push(*client_, std::get<0>(prepared));
    co_return co_await store_push(in.timeout, client_, std::move(std::get<0>(prepared)));
}

std::optional<SinkHealth> PushSink::status() const {
    if (!client_) return std::nullopt;
    const auto& w = client_->worker_state();
    SinkHealth h;
    h.name = "push";
    h.published = w.sent_total.load();
    h.dropped = client_->write_losses();
    h.last_error = w.last_error();
    h.connected = !h.last_error.has_value();
    h.backlog = static_cast<std::uint64_t>(std::max<std::int64_t>(0, client_->waiting_rows()));
    h.blocked = client_->queue().flow_stats().blocked_total.load();
    return h;
}

std::optional<std::chrono::milliseconds> PushSink::full_retry_in() const {
    return client_ ? client_->full_retry_in() : std::nullopt;
}

Result<std::shared_ptr<PushClient>> start_push_client(PushStart start) {
    std::shared_ptr<push_queue::PushQueue> queue;
    if (start.queue && start.queue->enabled) {
        const auto path = start.data_dir / "push_queue.db";
        // A real problem shows when the file is opened.
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        auto opened = push_queue::open_durable_push_queue(path.string(), start.queue->max_quota_mb,
                                                          start.queue->on_full, std::move(start.master_key));
        if (!opened) return fail(opened.error());
        queue = std::move(*opened);
        const auto& c = queue->counters();
        core::module_logger("kelm_loom::connector")
            ->info("Durable push queue enabled ({}, quota {} MB, on_full {}, {} row(s) pending)", path.string(),
                   start.queue->max_quota_mb, start.queue->on_full.as_str(),
                   std::max<std::int64_t>(0, c.queued.load() + c.pending.load()));
    } else {
        core::module_logger("kelm_loom::connector")
            ->warn(
                "Durable push queue is OFF: records not yet delivered are lost on restart or when the volatile buffer "
                "overflows (set connector.push_queue.enabled: true)");
    }
    PushClientOptions options;
    options.report_dead_letter = std::move(start.dead_letter_alert);
    return PushClient::start(std::move(start.settings), std::move(queue), std::move(options));
}

}  // namespace kelm::sinks::push_client
