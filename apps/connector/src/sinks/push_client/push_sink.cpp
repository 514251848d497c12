#include "sinks/push_client/push_sink.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

std::optional<SinkOutcome> unconfigured(const std::shared_ptr<PushClient>& client) {
    if (!client || core::trim_unicode(client->settings()->push_endpoint).empty())
        return SinkOutcome{"push", "unconfigured", "connector.push_endpoint is not set"};
    return std::nullopt;
}

void stamp_asset(std::vector<core::CanonicalMachineData>& records, const std::optional<std::string>& asset) {
    if (asset)
        for (auto& r : records) r.metadata["resolved_asset_id"] = nlohmann::json(*asset);
}

// Every record is tried past a lost one, but not past a full queue's
// refusal: its source offers the record again, so what was stored must be a
// leading part of the output (a summary, at most), which the roll-back keeps.
// A record stored after a refused summary would be stored again with it.
// `first_sent` says whether the first (a closed window's summary, when there
// is one) was taken.
SinkOutcome hand_off_push(PushClient& client, const std::vector<core::CanonicalMachineData>& records,
                          bool& first_sent) {
    bool all = true;
    first_sent = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto handed = client.hand_off(records[i]);
        const bool sent = handed == HandOff::sent;
        if (i == 0) first_sent = sent;
        all = all && sent;
        if (handed == HandOff::refused) break;
    }
    if (all) return {"push", "ok", std::nullopt};
    if (client.blocked_now()) return {"push", "blocked", std::string(kPushBlockedText)};
    return {"push", "dropped", "push queue rejected the record"};
}

// The preprocessor's changes for records whose store is confirmed: settled
// by the queue's answer. An answer before the admission returned is left to
// the admission, which still holds the preprocessor's lock; a later one,
// from the writer, settles them itself: a failed write must not leave the
// record as the last sent value, or its source's retry would be suppressed.
// A delivery that stops waiting sets the changes aside (rolled back, so the
// record offered again meets the state before it); the writer's answer, when
// it comes after all, puts them back if it stored the record.
struct PendingChanges {
    explicit PendingChanges(std::shared_ptr<LockedPreprocessor> p) : preprocessor(std::move(p)) {}
    std::shared_ptr<LockedPreprocessor> preprocessor;
    std::mutex mu;
    std::optional<bool> early_answer;  // stored?
    bool handed_over = false;
    bool settled = false;
    push::Preprocessor::Changes changes;
    // While the changes are being set aside, the writer's answer waits here.
    bool setting_aside = false;
    std::optional<bool> answer_meanwhile;
    bool set_aside = false;
};

void stored_after_all(PendingChanges& pending, push::Preprocessor::Changes changes) {
    std::lock_guard preprocessing(pending.preprocessor->mutex);
    pending.preprocessor->preprocessor.stored_after_all(std::move(changes));
}

void settle_from_writer(PendingChanges& pending, bool stored) {
    std::unique_lock lock(pending.mu);
    if (!pending.handed_over) {
        pending.early_answer = stored;
        return;
    }
    if (pending.setting_aside) {
        pending.answer_meanwhile = stored;
        return;
    }
    if (std::exchange(pending.set_aside, false)) {
        auto changes = std::move(pending.changes);
        lock.unlock();
        if (stored) stored_after_all(pending, std::move(changes));
        return;
    }
    if (std::exchange(pending.settled, true)) return;
    auto changes = std::move(pending.changes);
    lock.unlock();
    if (stored) return pending.preprocessor->preprocessor.commit(std::move(changes));
    std::lock_guard preprocessing(pending.preprocessor->mutex);
    pending.preprocessor->preprocessor.roll_back(std::move(changes));
}

// The delivery stopped waiting for the writer's answer: the caller offers
// the record again, which must not meet itself as the last sent value, or a
// write failing later would leave that retry answered ok and nothing stored
// (and two such writes would roll back out of order).
void set_aside_unanswered(PendingChanges& pending) {
    std::unique_lock lock(pending.mu);
    if (!pending.handed_over || std::exchange(pending.settled, true)) return;
    pending.setting_aside = true;
    auto changes = std::move(pending.changes);
    lock.unlock();
    {
        std::lock_guard preprocessing(pending.preprocessor->mutex);
        pending.preprocessor->preprocessor.set_aside(changes);
    }
    lock.lock();
    pending.setting_aside = false;
    if (auto answered = std::exchange(pending.answer_meanwhile, std::nullopt)) {
        lock.unlock();
        if (*answered) stored_after_all(pending, std::move(changes));
        return;
    }
    pending.changes = std::move(changes);
    pending.set_aside = true;
}

// The records on their way to be stored: the push queue's answer comes on
// `answer`. `taken` is false when the queue refused them, or they failed,
// before they reached the writer.
struct StoreStarted {
    std::shared_ptr<OutcomeChannel> answer;
    bool taken = false;
    // Set while the records wait for room in the writer channel.
    std::uint64_t ticket = 0;
};

StoreStarted start_store(const asio::any_io_executor& executor, PushClient& client,
                         std::vector<core::CanonicalMachineData> records, std::shared_ptr<PendingChanges> pending) {
    auto answer = std::make_shared<OutcomeChannel>(executor);
    // A refusal is answered before `enqueue_push` returns; a later failure
    // comes from the writer, after the queue took the records.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    // The writer holds the channel only while it answers: the callback is
    // dropped later on the writer's thread, and the last reference to a
    // channel must go with its waiter, whose executor it belongs to (a run
    // that has ended destroys that executor's context).
    const auto ticket = client.enqueue_push(
        std::move(records), [weak = std::weak_ptr<OutcomeChannel>(answer), failed, pending](EnqueueResult stored) {
            if (pending) settle_from_writer(*pending, stored.has_value());
            if (!stored) failed->store(true);
            const auto channel = weak.lock();
            if (!channel) return;  // the waiter has gone: nobody to tell
            if (stored) return channel->complete({"push", "ok", std::nullopt});
            if (stored.error().blocked) return channel->complete({"push", "blocked", stored.error().message});
            channel->complete(
                {"push", "dropped", fmt::format("push queue did not store the record: {}", stored.error().message)});
        });
    const bool taken = !failed->load();
    return {std::move(answer), taken, ticket};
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

asio::awaitable<SinkOutcome> PushSink::deliver(SinkRecord in) {
    if (auto refused = unconfigured(client_)) co_return std::move(*refused);
    std::optional<std::string> asset;
    if (mapping_) asset = resolved_asset_id(*mapping_, in.source, in.record.machine.id);
    auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<PushClient> client = client_;
    std::optional<SinkOutcome> at_once;
    std::shared_ptr<OutcomeChannel> answer;
    std::shared_ptr<PendingChanges> pending;
    std::uint64_t ticket = 0;
    {
        // The preprocessor's state follows only what the queue takes: a
        // refused record, offered again, must not meet itself as the last
        // sent value or count twice in its window. So its lock is held until
        // the queue has answered the admission, which never waits, and no
        // other record is processed in between; a write that fails after
        // the admission rolls the changes back when it does.
        std::unique_lock<std::mutex> lock;
        push::Preprocessor::Changes changes;
        std::vector<core::CanonicalMachineData> records;
        if (preprocessor_) {
            lock = std::unique_lock(preprocessor_->mutex);
            records = preprocessor_->preprocessor.process(in.source, in.record, changes);
        } else {
            records.push_back(in.record);
        }
        stamp_asset(records, asset);
        bool taken = false;
        bool preprocessor_settled = false;
        bool summary_sent = false;
        if (!in.await_store) {
            bool first_sent = false;
            at_once = hand_off_push(*client, records, first_sent);
            taken = at_once->status == "ok";
            summary_sent = first_sent && changes.made_summary();
        } else if (client->shutting_down()) {
            core::health_counters().add(core::HealthCounter::push_dropped_total);
            at_once = SinkOutcome{"push", "dropped",
                                  fmt::format("push queue did not store the record: {}", kPushShutDownText)};
        } else {
            if (preprocessor_) pending = std::make_shared<PendingChanges>(preprocessor_);
            auto started = start_store(executor, *client, std::move(records), pending);
            answer = std::move(started.answer);
            taken = started.taken;
            ticket = started.ticket;
            if (pending) {
                std::lock_guard lock(pending->mu);
                if (pending->early_answer) {
                    taken = *pending->early_answer;
                } else {
                    // The writer's answer settles them.
                    pending->changes = std::move(changes);
                    pending->handed_over = true;
                    preprocessor_settled = true;
                }
            }
        }
        if (preprocessor_ && !preprocessor_settled) {
            if (taken) {
                preprocessor_->preprocessor.commit(std::move(changes));
            } else {
                if (summary_sent) changes.keep_summary();
                preprocessor_->preprocessor.roll_back(std::move(changes));
            }
        }
    }
    if (at_once) co_return std::move(*at_once);
    // Waits (up to the sink timeout) until the push queue stored the records.
    auto outcome = co_await answer->wait(in.timeout, "push");
    // Records the writer has not taken when the wait ends (in its channel or
    // waiting for room) go, so that the caller's retry stores them once, and
    // the line of waiting deliveries stays as long as the deliveries waiting.
    // Records the writer already took are stored or failed by its pass.
    if (outcome.status == "timeout") {
        client->withdraw_push(ticket);
        if (pending) set_aside_unanswered(*pending);
    }
    co_return outcome;
}

std::optional<SinkHealth> PushSink::status() const {
    if (!client_) return std::nullopt;
    const auto& w = client_->worker_state();
    SinkHealth h;
    h.name = "push";
    h.published = w.sent_total.load();
    // Records the queue evicted over its quota are lost too.
    h.dropped = client_->write_losses() + client_->queue().flow_stats().evicted_total.load();
    h.last_error = w.last_error();
    // A replay of dead letters clears the failures and keeps the last error.
    h.connected = w.consecutive_failures.load() == 0;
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
