/*
 * Publishes queued records to a JetStream stream from one background thread, which connects and
 * creates the stream when the first record needs it. Senders put records on a queue bounded by
 * count and by bytes; the thread takes them in order, retries failures with a growing pause and
 * settles each record's ack with the result. The sink object and the thread meet in Shared, whose
 * mutex guards the queue, its byte count and the stop flag. Shutdown queues a marker behind the
 * waiting records, gives the thread limited time to reach it, then stops the thread and returns
 * what is left for retry.
 */
#include "sinks/nats/nats_sink.hpp"

#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bus/nats/nats_connection.hpp"
#include "bus/random_hex_id.hpp"
#include "core/module_logger.hpp"
#include "flow/model/record_loss_alert.hpp"

namespace kelm::sinks::nats {
namespace {

struct Record {
    std::string subject;
    std::string payload;
    std::optional<core::Ack> ack;
};

// Used both when a record is queued and when it is taken out, so queued_bytes comes back to 0 with
// an empty queue. A 20-byte subject and a 300-byte payload count as 320.
std::size_t record_bytes(const Record& r) {
    return r.subject.size() + r.payload.size();
}

// Clears the ack after settling it, so a second call on the same one does nothing. Records sent
// without an ack pass through unchanged.
void settle(std::optional<core::Ack>& ack, core::AckOutcome outcome) {
    if (ack) ack->settle(outcome);
    ack.reset();
}

// A refusal no later attempt can change: offered again, the record would be
// refused again, for ever. An existing stream is used unchanged, so its own
// message size limit may be below the server's.
bool refused_for_good(natsStatus s, jsErrCode code) {
    // NATS_ERR is a general failure, so it counts as final only together with the JetStream code
    // for a message above the stream's limit. Anything else, such as a timeout, is worth another
    // attempt.
    return s == NATS_MAX_PAYLOAD || s == NATS_INVALID_SUBJECT ||
           (s == NATS_ERR && code == JSStreamMessageExceedsMaximumErr);
}

}  // namespace

// Either a record to publish or a flush marker, whose promise is fulfilled once the thread has
// worked through the items ahead of it.
struct NatsTelemetrySink::Item {
    std::variant<Record, std::promise<void>> body;
};

// Held by both the sink and the thread's closure. The settings are filled in before the thread
// starts and are only read afterwards, so they need no lock. `cv` serves several waits: for work,
// for room in the queue and for the stop.
struct NatsTelemetrySink::Shared {
    std::string url;
    std::optional<std::string> creds_file;
    std::string stream_name;
    std::string filter;
    std::uint64_t max_age_s = 0;
    NatsSinkTiming timing;
    std::shared_ptr<NatsSinkStats> stats = std::make_shared<NatsSinkStats>();

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Item> queue;
    // Subject and payload bytes of the records in `queue`.
    std::size_t queued_bytes = 0;
    bool stop = false;

    // Owned by the publishing thread alone.
    std::shared_ptr<bus::NatsClient> client;
    // Null means the stream must be checked again before the next publish; handle() relies on this
    // after a failed attempt.
    jsCtx* js = nullptr;
    // What the last publish answered.
    natsStatus last_status = NATS_OK;
    jsErrCode last_code{};
    // Each record's message id, the same in all its attempts: a publish that
    // timed out while the server was away still sits in the client's
    // reconnect buffer and is sent when the server comes back, and an
    // acknowledgement can be lost after the stream stored the message; the
    // stream drops the later copy of an id it already holds.
    std::string msg_id_prefix = bus::random_hex_id() + bus::random_hex_id();
    std::uint64_t records_handled = 0;

    // The destructor body runs before the members are destroyed, so the JetStream context goes
    // before the client whose connection it uses.
    ~Shared() { drop_stream(); }

    void drop_stream() {
        if (js) jsCtx_Destroy(js);
        js = nullptr;
    }

    // Sleeps `d` unless the sink stops first; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        // wait_for returns the predicate's value, hence the negation. Notifications about new or
        // removed items wake this wait too, but it goes on sleeping until `d` has passed or `stop`
        // is set.
        std::unique_lock lock(mutex);
        return !cv.wait_for(lock, d, [&] { return stop; });
    }

    bool stopping() const {
        std::lock_guard lock(mutex);
        return stop;
    }

    // Sets `js` only when connection and stream are both in place; on failure it stays null and
    // the caller tries again. A client that is merely disconnected is kept, so its own
    // reconnecting can go on, while one closed for good is replaced. The context is dropped before
    // that client because it belongs to its connection.
    Result<void> ensure_ready() {
        if (client && client->closed()) {
            core::module_logger("kelm_loom::sinks::nats")
                ->warn("NATS sink: the client closed its connection for good; connecting afresh");
            drop_stream();
            client.reset();
        }
        if (!client) {
            auto opened = bus::connect_nats({.url = url,
                                             .name = "kelm-loom-sink",
                                             .creds_file = creds_file,
                                             .reconnect_wait = timing.reconnect_wait});
            if (!opened) return fail(opened.error());
            client = std::move(*opened);
        }
        // The address may carry credentials: shown, logged and kept in the
        // status only in its redacted form.
        if (!client->connected()) return fail(fmt::format("NATS not connected ({})", bus::shown_nats_url(url)));
        // Kept in a local until the stream is ensured, so a half-finished attempt cannot look
        // ready to handle().
        jsCtx* ctx = nullptr;
        if (natsStatus s = natsConnection_JetStream(&ctx, client->get(), nullptr); s != NATS_OK)
            return fail(fmt::format("ensure telemetry stream: {}", bus::nats_error_text(s)));
        auto ensured = bus::run_step("ensure telemetry stream", timing.step_seconds, [&](std::int64_t wait_ms) {
            jsOptions o;
            jsOptions_Init(&o);
            o.Wait = wait_ms;
            jsStreamInfo* info = nullptr;
            jsErrCode code{};
            natsStatus s = js_GetStreamInfo(&info, ctx, stream_name.c_str(), &o, &code);
            // Only a missing stream is created. An existing one keeps its configuration, even
            // where it differs from the settings here.
            if (s == NATS_NOT_FOUND) {
                jsStreamConfig cfg;
                jsStreamConfig_Init(&cfg);
                cfg.Name = stream_name.c_str();
                // `cfg` only points to this array and to the strings of Shared, which outlive the
                // js_AddStream call.
                const char* subjects[] = {filter.c_str()};
                cfg.Subjects = subjects;
                cfg.SubjectsLen = 1;
                cfg.MaxAge = bus::max_age_nanoseconds(max_age_s);
                s = js_AddStream(&info, ctx, &cfg, &o, &code);
            }
            // Filled by the lookup or by the creation, and owned by this code in both cases.
            if (info) jsStreamInfo_Destroy(info);
            return s;
        });
        if (!ensured) {
            jsCtx_Destroy(ctx);
            return fail(ensured.error());
        }
        js = ctx;
        return {};
    }

    // Waits for the stream's acknowledgement, so success means the message was stored or
    // recognised as a duplicate. Needs a non-null `js`. The status and code are also left in
    // last_status and last_code, from which handle() tells a final refusal from a passing failure.
    Result<void> publish(const Record& r, const std::string& msg_id) {
        jsPubOptions o;
        jsPubOptions_Init(&o);
        // MaxWait is in milliseconds: a step of 5 s becomes 5000.
        o.MaxWait = static_cast<std::int64_t>(timing.step_seconds) * 1000;
        o.MsgId = msg_id.c_str();
        jsPubAck* ack = nullptr;
        jsErrCode code{};
        const natsStatus s =
            js_Publish(&ack, js, r.subject.c_str(), r.payload.data(), static_cast<int>(r.payload.size()), &o, &code);
        if (ack) jsPubAck_Destroy(ack);
        last_status = s;
        last_code = code;
        if (s == NATS_OK) return {};
        if (s == NATS_TIMEOUT) return fail(fmt::format("timed out after {}s", timing.step_seconds));
        return fail(bus::nats_error_text(s));
    }

    // Publishes one record, retrying as told; settles its part.
    void handle(Record& r, std::chrono::milliseconds& backoff) {
        auto log = core::module_logger("kelm_loom::adapters::nats");
        // Returns false when the sink stopped during the pause. The pause doubles up to the cap:
        // with a first pause of 1 s and a cap of 5 s, the waits are 1, 2, 4, 5 and 5 s.
        auto sleep_backoff = [&] {
            const bool more = pause(backoff);
            backoff = std::min(backoff * 2, timing.backoff_cap);
            return more;
        };
        unsigned attempts = 0;
        // Built once per record, outside the retry loop, since a new id per attempt would defeat
        // the stream's duplicate check. The counter is raised first, so the ids end in 1, 2, 3 and
        // so on.
        const std::string msg_id = fmt::format("{}-{}", msg_id_prefix, ++records_handled);
        for (;;) {
            // Failures to get ready do not count as publish attempts: while the server is away,
            // the record waits here until the stream is ready or the sink stops. Success resets
            // the pause, which otherwise carries over from one record to the next.
            while (!js) {
                if (stopping()) return settle(r.ack, core::AckOutcome::Retry);
                auto ready = ensure_ready();
                if (ready) {
                    backoff = timing.backoff_first;
                    stats->ready.store(true);
                    break;
                }
                // Logged before the status shows it: whoever sees the error
                // in the status finds its line in the log too.
                log->warn("NATS sink not ready: {}", ready.error().message);
                stats->set_last_error(ready.error().message);
                stats->ready.store(false);
                if (!sleep_backoff()) return settle(r.ack, core::AckOutcome::Retry);
            }
            auto published = publish(r, msg_id);
            if (published) {
                stats->published.fetch_add(1);
                stats->set_last_error(std::nullopt);
                log->debug("NATS published telemetry on {}", r.subject);
                return settle(r.ack, core::AckOutcome::Done);
            }
            const std::string why = published.error().message;
            stats->set_last_error(why);
            // The stream did answer, so `js` and the ready flag stay as they are and the next
            // record can be published at once.
            if (refused_for_good(last_status, last_code)) {
                stats->publish_dropped.fetch_add(1);
                log->warn("NATS publish on {} refused for good: {}", r.subject, why);
                // Must come before settle(), which clears r.ack.
                if (r.ack) r.ack->set_error("nats publish refused: " + why);
                return settle(r.ack, core::AckOutcome::Failed);
            }
            // Forces ensure_ready() to run before the next attempt, even when that attempt belongs
            // to the next record.
            drop_stream();
            stats->ready.store(false);
            ++attempts;
            if (attempts < kPublishAttempts) {
                log->warn("NATS publish on {} failed (attempt {}): {}", r.subject, attempts, why);
                if (!sleep_backoff()) return settle(r.ack, core::AckOutcome::Retry);
                continue;
            }
            const std::uint64_t lost = stats->publish_dropped.fetch_add(1) + 1;
            log->warn("NATS publish on {} dropped after {} attempts: {}", r.subject, kPublishAttempts, why);
            pipeline::model::raise_record_loss_alert(
                "nats sink", lost,
                fmt::format("publish on {} gave up after {} attempts: {}", r.subject, kPublishAttempts, why));
            // Counted as dropped by this sink, yet settled as Retry rather than Failed, since a
            // later delivery may succeed.
            return settle(r.ack, core::AckOutcome::Retry);
        }
    }

    void run() {
        std::chrono::milliseconds backoff = timing.backoff_first;
        for (;;) {
            Item item;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stop || !queue.empty(); });
                // Stops even if items are still queued; shutdown() or the destructor settles
                // those.
                if (stop) return;
                item = std::move(queue.front());
                queue.pop_front();
                // A flush marker carries no bytes and was never added to the sum.
                if (const auto* r = std::get_if<Record>(&item.body)) queued_bytes -= record_bytes(*r);
                // Wakes a shutdown() that waits for room to place its marker.
                cv.notify_all();
            }
            if (auto* flush = std::get_if<std::promise<void>>(&item.body)) {
                // Items are taken in order and handled one at a time, so the records queued before
                // this marker have been settled by now, whether published, refused or given up.
                flush->set_value();
                continue;
            }
            handle(std::get<Record>(item.body), backoff);
        }
    }
};

// Removes trailing dots so that joining with "." does not produce an empty token: "plant.."
// becomes "plant".
std::string telemetry_prefix(std::string_view subject) {
    while (!subject.empty() && subject.back() == '.') subject.remove_suffix(1);
    return std::string(subject);
}

// Only a max age that cannot be parsed makes this fail. An unreachable server shows up later, in
// the log and the status, once a record is being handled.
Result<std::shared_ptr<NatsTelemetrySink>> NatsTelemetrySink::open(const bus::NatsConfig& config,
                                                                   NatsSinkTiming timing) {
    auto max_age = bus::parse_max_age(config.streams.max_age);
    if (!max_age) return fail(max_age.error());
    auto shared = std::make_shared<Shared>();
    shared->url = config.url;
    shared->creds_file = config.creds_file;
    shared->stream_name = config.streams.telemetry_name;
    const std::string prefix = telemetry_prefix(config.telemetry_subject);
    // "*" matches exactly one token, which is why nats_subject() escapes dots in the machine id.
    shared->filter = prefix + ".*";
    shared->max_age_s = *max_age;
    shared->timing = timing;
    std::shared_ptr<NatsTelemetrySink> sink(new NatsTelemetrySink(prefix, shared->filter, shared));
    core::module_logger("kelm_loom::adapters::nats")
        ->info("NATS telemetry sink started: stream {} (connects lazily)", config.streams.telemetry_name);
    return sink;
}

// The thread captures the shared state instead of `this`, so it does not touch the sink object
// while that is being built or destroyed.
NatsTelemetrySink::NatsTelemetrySink(std::string prefix, std::string filter, std::shared_ptr<Shared> shared)
    : prefix_(std::move(prefix)),
      filter_(std::move(filter)),
      shared_(std::move(shared)),
      stats_(shared_->stats),
      thread_([s = shared_] { s->run(); }) {}

// Works with or without an earlier shutdown(). The join can last as long as the network call in
// progress, since `stop` is noticed only between calls and during pauses. After it, the queue has
// no other user and is read without the lock.
NatsTelemetrySink::~NatsTelemetrySink() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
    // What is still queued goes back to its records' senders.
    for (auto& item : shared_->queue)
        if (auto* r = std::get_if<Record>(&item.body)) settle(r->ack, core::AckOutcome::Retry);
    shared_->queue.clear();
    shared_->queued_bytes = 0;
}

// `part` is called only once the record is certain to be accepted. A refused record therefore adds
// no part to its ack that nobody would settle.
OutletSend NatsTelemetrySink::push(std::string subject, std::string payload,
                                   const std::function<std::optional<core::Ack>()>& part) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stop) return OutletSend::closed;
        if (shared_->queue.size() >= kSinkQueueCapacity) return OutletSend::full;
        Record record{std::move(subject), std::move(payload), std::nullopt};
        const std::size_t bytes = record_bytes(record);
        // A record larger than the whole byte limit is still accepted when no record bytes are
        // queued; otherwise it could never be sent. With 10 bytes already waiting, the same record
        // gets `full`.
        if (shared_->queued_bytes > 0 && shared_->queued_bytes + bytes > kSinkQueueBytes) return OutletSend::full;
        shared_->queued_bytes += bytes;
        record.ack = part();
        shared_->queue.push_back(Item{std::move(record)});
    }
    shared_->cv.notify_all();
    return OutletSend::sent;
}

// The caller's ack is left alone on refusal; on success the queue holds a part of its own. `ack`
// may be null.
OutletSend NatsTelemetrySink::try_send(std::string subject, std::string payload, const core::Ack* ack) {
    return push(std::move(subject), std::move(payload),
                [ack] { return ack ? std::optional<core::Ack>(ack->add_part()) : std::nullopt; });
}

// Takes over a part that already exists, so a refusal must settle it here. On success the part has
// moved into the queue and is settled by the thread or at shutdown.
OutletSend NatsTelemetrySink::enqueue(std::string subject, std::string payload, std::optional<core::Ack> part) {
    const auto sent = push(std::move(subject), std::move(payload), [&part] { return std::move(part); });
    if (sent != OutletSend::sent) settle(part, core::AckOutcome::Retry);
    return sent;
}

std::size_t NatsTelemetrySink::queued() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
}

// Can take about twice shutdown_wait: once for room in a full queue and once for the marker to be
// reached. A repeated call finds `stop` set and adds no marker.
void NatsTelemetrySink::shutdown() {
    const auto wait = shared_->timing.shutdown_wait;
    std::promise<void> flushed;
    auto answered = flushed.get_future();
    bool sent = false;
    {
        std::unique_lock lock(shared_->mutex);
        if (shared_->cv.wait_for(lock, wait,
                                 [&] { return shared_->stop || shared_->queue.size() < kSinkQueueCapacity; }) &&
            !shared_->stop) {
            shared_->queue.push_back(Item{std::move(flushed)});
            sent = true;
        }
    }
    shared_->cv.notify_all();
    if (sent) answered.wait_for(wait);

    // The leftovers are moved out under the lock and settled after it is released, so settling an
    // ack never runs while the queue is locked.
    std::deque<Item> left;
    {
        std::lock_guard lock(shared_->mutex);
        left.swap(shared_->queue);
        shared_->queued_bytes = 0;
        // Set in the same locked step as the swap, so no record can slip in afterwards: push()
        // answers `closed` from here on.
        shared_->stop = true;
    }
    shared_->cv.notify_all();
    if (!left.empty())
        core::module_logger("kelm_loom::adapters::nats")
            ->warn("NATS sink shutting down with {} unsent record(s)", left.size());
    for (auto& item : left)
        if (auto* r = std::get_if<Record>(&item.body)) settle(r->ack, core::AckOutcome::Retry);
    stats_->ready.store(false);
}

std::future<void> NatsTelemetrySink::flush_and_shutdown() {
    std::promise<void> done;
    auto ready = done.get_future();
    // Its own thread: the ordered shutdown bounds its wait on the future.
    std::thread([self = shared_from_this(), done = std::move(done)]() mutable {
        self->shutdown();
        done.set_value();
    }).detach();
    return ready;
}

}  // namespace kelm::sinks::nats
