/*
 * Bridges one shared push client to the health endpoint, the shutdown sequence and the history
 * replay, adding almost no state of its own. Health hooks are closures that query the client each
 * time they run, so they report the moment of the call. Shutdown goes through an adapter that
 * forwards to the client and hands out its writer and sender as two waitable tasks. Hooks, adapter
 * and tasks each hold a shared_ptr, so the client lives until the last of them is released. The
 * replay is started only after its window, store and durable queue have been checked.
 */
#include "startup/push_wiring.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/record.hpp"
#include "sinks/push_client/backfill_queue.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/push_client/push_status.hpp"
#include "startup/logging.hpp"
#include "telemetry/backfill.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::startup {
namespace {

using sinks::push_client::PushClient;
using Steady = std::chrono::steady_clock;

api::CapacityLevel api_level(sinks::CapacityLevel level) {
    switch (level) {
        case sinks::CapacityLevel::ok: return api::CapacityLevel::ok;
        case sinks::CapacityLevel::high: return api::CapacityLevel::high;
        case sinks::CapacityLevel::full: return api::CapacityLevel::full;
    }
    // Reached only by a value that matches no enumerator; it is reported as ok. The switch has no
    // default, which lets a compiler warn when a new level lacks a case.
    return api::CapacityLevel::ok;
}

api::PushQueueHealth queue_health(const PushClient& client) {
    const auto status = sinks::push_client::push_status(client);
    api::PushQueueHealth h;
    h.as_json = core::to_json_value(status);
    h.on_full = status.on_full;
    h.quota_bytes = status.quota_bytes;
    h.fill_pct = status.fill_pct;
    h.blocking = status.blocking;
    h.blocked_total = status.blocked_total;
    h.evicted_total = status.evicted_total;
    // The level comes from a second call to the client, after the status was taken, so under load
    // it can be slightly newer than fill_pct and blocking.
    h.level = api_level(client.capacity_level());
    return h;
}

// The writer's thread: ended by closing its channel, never killed.
class WriterTask final : public PushWorker {
public:
    explicit WriterTask(std::shared_ptr<PushClient> client) : client_(std::move(client)) {}
    bool finished() const override { return client_->writer_finished(); }
    bool wait_until(Steady::time_point deadline) override { return client_->wait_writer(deadline); }
    void abort() override {}

private:
    std::shared_ptr<PushClient> client_;
};

// The sender's thread: told to stop, it runs a final cycle; one still busy
// at the deadline is left to end on its own.
class SenderTask final : public PushWorker {
public:
    explicit SenderTask(std::shared_ptr<PushClient> client) : client_(std::move(client)) {}
    bool finished() const override { return client_->worker_stopped(); }
    bool wait_until(Steady::time_point deadline) override { return client_->stop_worker(deadline); }
    void abort() override {}

private:
    std::shared_ptr<PushClient> client_;
};

// Holds no shutdown logic: each step forwards to the client, and the one piece of state here is
// the flag that lets the workers be taken once.
class ClientShutdown final : public PushShutdown {
public:
    explicit ClientShutdown(std::shared_ptr<PushClient> client) : client_(std::move(client)) {}
    bool begin_shutdown() override { return client_->begin_shutdown(); }
    bool send_persist_in_flight(std::promise<void> reply, Steady::time_point) override {
        // With the writer gone nobody would fulfil the promise. Returning false tells the caller
        // not to wait, since reply is destroyed here and its future would only yield a broken
        // promise.
        if (client_->writer_finished()) return false;
        client_->persist_in_flight(std::move(reply));
        return true;
    }
    // The sender's stop is asked for as its wait starts.
    void raise_stop() override {}
    std::optional<PushWorkers> take_workers() override {
        // The exchange reads and sets the flag in one atomic step, so of two concurrent callers
        // exactly one gets the tasks and the other gets nullopt.
        if (taken_.exchange(true)) return std::nullopt;
        return PushWorkers{std::make_unique<WriterTask>(client_), std::make_unique<SenderTask>(client_)};
    }
    std::array<std::int64_t, 2> queued_rows() const override {
        const auto& c = client_->queue().counters();
        // Order matters to the reader of the array: queued first, pending second. The two loads
        // are separate, so a row moving between them can make the pair disagree briefly.
        return {c.queued.load(), c.pending.load()};
    }
    bool durable() const override { return client_->durable(); }

private:
    std::shared_ptr<PushClient> client_;
    std::atomic<bool> taken_{false};
};

}  // namespace

void add_push_health_hooks(api::ConnectorHealthHooks& hooks, std::shared_ptr<const sinks::SinkSet> set,
                           std::shared_ptr<PushClient> push) {
    // Each lambda below copies this pointer, so the installed hooks keep the client alive and can
    // dereference it without a null check.
    auto client = std::move(push);
    if (!client) return;
    hooks.push_queue = [client] { return queue_health(*client); };
    hooks.push_backlog = [client]() -> std::optional<api::PushBacklog> {
        auto stats = client->push_queue_stats();
        if (!stats) return std::nullopt;
        return api::PushBacklog{stats->depth, stats->oldest_age_secs};
    };
    hooks.durable_queue = [client] { return client->durable(); };
    hooks.waiting_records = [client] { return client->waiting_rows(); };
    // A missing set leaves the sinks hook untouched, while the four push hooks above stay
    // installed.
    if (!set) return;
    hooks.sinks = [set = std::move(set)] {
        std::vector<api::SinkHealth> out;
        set->each([&](const std::shared_ptr<sinks::Sink>& sink) {
            // A sink without a status is left out of the list instead of appearing as an empty
            // entry.
            if (auto status = sink->status()) out.push_back(std::move(*status));
        });
        return out;
    };
}

std::shared_ptr<PushShutdown> push_shutdown_over(std::shared_ptr<PushClient> client) {
    if (!client) return nullptr;
    return std::make_shared<ClientShutdown>(std::move(client));
}

void start_configured_backfill(const std::optional<sinks::push::BackfillConfig>& settings,
                               const std::shared_ptr<telemetry::TelemetryStore>& store,
                               const std::shared_ptr<PushClient>& push, telemetry::Backfill& backfill) {
    if (!settings) return;
    auto log = core::module_logger("kelm_loom::connector");
    // Both ends are required: a window with only a start is skipped just like one with neither.
    if (!settings->start || !settings->end) {
        log->info("Backfill config present but start/end missing; skipping");
        return;
    }
    if (!store) {
        log->warn("Backfill requested but local storage unavailable; skipping");
        return;
    }
    // The null test comes first so that durable() is never called without a client.
    if (!push || !push->durable()) {
        log->warn("Backfill requires connector.push_queue.enabled (checkpoints need a durable queue); skipping");
        return;
    }
    // Both optionals are dereferenced here and the store just below, which is valid only because
    // the checks above have returned otherwise.
    telemetry::BackfillWindow window{*settings->start, *settings->end, settings->device_id,
                                     settings->max_records_per_sec};
    backfill.start(window, *store, sinks::push_client::backfill_queue_over(push));
}

}  // namespace kelm::startup
