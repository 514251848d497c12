/*
 * Runs the background reading of JetStream into a NatsIngestState, from connecting to handing over
 * messages. The outer loop in run_nats_ingest gives each client one life. Within it, a consumer
 * loop for each wanted mode ensures the stream, creates its durable consumer, subscribes and pulls
 * batches into the state. Failures on a live client are retried with a doubling pause, while a
 * closed client unwinds to the outer loop for a new one. Messages share ownership of their
 * subscription and client, so they can still be acknowledged after the run that fetched them has
 * ended. The state's stop flag is what ends the loops.
 */
#include "sources/nats/nats_consumer.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nats/nats.h>
#include <spdlog/spdlog.h>

#include "bus/nats/nats_connection.hpp"
#include "core/module_logger.hpp"
#include "core/thread_start.hpp"

namespace kelm::sources::nats {
namespace {

using namespace std::chrono_literals;

// A subscription outlives every message taken from it: acknowledgements go
// out through it.
struct Subscription {
    // Takes over `s`. Copies would destroy it twice, so the struct is passed around by shared_ptr,
    // and the last message or consumer run to let go frees it.
    explicit Subscription(natsSubscription* s) : sub(s) {}
    ~Subscription() { natsSubscription_Destroy(sub); }
    natsSubscription* sub;
};

// Owns one fetched message and carries its acknowledgement back to the server. The destructor body
// frees the message while the shares in subscription and client are still held, since members are
// released after it.
class NatsJsMessage : public JsMessage {
public:
    NatsJsMessage(natsMsg* msg, std::shared_ptr<Subscription> sub, std::shared_ptr<bus::NatsClient> client)
        : msg_(msg), sub_(std::move(sub)), client_(std::move(client)) {}
    ~NatsJsMessage() override { natsMsg_Destroy(msg_); }

    // Sends without waiting for the server, so success means the client library accepted the
    // acknowledgement, not that it arrived; confirm() does the waiting. The delay matters for a
    // nak alone and is passed in milliseconds: 2 s becomes 2000.
    Result<void> publish_ack(AckKind kind, std::chrono::seconds nak_delay) override {
        natsStatus s = NATS_OK;
        switch (kind) {
            case AckKind::ack: s = natsMsg_Ack(msg_, nullptr); break;
            case AckKind::nak:
                s = natsMsg_NakWithDelay(msg_, std::chrono::duration_cast<std::chrono::milliseconds>(nak_delay).count(),
                                         nullptr);
                break;
            case AckKind::in_progress: s = natsMsg_InProgress(msg_, nullptr); break;
            case AckKind::term: s = natsMsg_Term(msg_, nullptr); break;
        }
        if (s != NATS_OK) return fail(bus::nats_error_text(s));
        return {};
    }
    // A flush is a round trip on the connection, so success covers what was sent on this client
    // before it, acknowledgements of other messages included. The seconds in the timeout text are
    // truncated: a limit of 2500 ms reads as 2s.
    Result<void> confirm(std::chrono::milliseconds limit) override {
        const natsStatus s = natsConnection_FlushTimeout(client_->get(), limit.count());
        if (s == NATS_OK) return {};
        if (s == NATS_TIMEOUT)
            return fail(
                fmt::format("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        return fail(bus::nats_error_text(s));
    }
    // The client's address serves as an identity: messages fetched through the same client return
    // the same pointer.
    const void* link() const override { return client_.get(); }

private:
    natsMsg* msg_;
    std::shared_ptr<Subscription> sub_;
    std::shared_ptr<bus::NatsClient> client_;
};

// Sleeps `d` in short steps; false once `stop` is set.
bool pause(const NatsIngestState& state, std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (state.stop.load()) return false;
        // The short step bounds how late a stop is noticed. The clock is read again here, so the
        // remainder can be negative, in which case sleep_for returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(20ms, end - std::chrono::steady_clock::now()));
    }
    return !state.stop.load();
}

// Turns a library message into the form the state takes, and passes ownership of `msg` to the
// handle; the caller must not destroy it afterwards.
IngestMessage ingest_message(natsMsg* msg, const std::shared_ptr<Subscription>& sub,
                             const std::shared_ptr<bus::NatsClient>& client) {
    IngestMessage m;
    m.subject = natsMsg_GetSubject(msg);
    // Copied by length, so a payload with zero bytes in it stays whole.
    m.payload.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    // The arrival time stands in until the metadata gives the stream's own time; it stays if there
    // is no metadata or its timestamp is not positive.
    m.timestamp = core::Instant::now();
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta) {
        m.delivered = static_cast<std::int64_t>(meta->NumDelivered);
        m.stream_sequence = meta->Sequence.Stream;
        const std::int64_t ns = meta->Timestamp;
        if (ns > 0) {
            // Splits nanoseconds since the epoch: 1'500'000'000 gives 1 second and 500'000'000
            // nanos.
            m.timestamp.seconds = ns / 1'000'000'000;
            m.timestamp.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
        }
        jsMsgMetaData_Destroy(meta);
    }
    m.handle = std::make_unique<NatsJsMessage>(msg, sub, client);
    return m;
}

// What the consumer loops of one client share. `config` is a reference and `js` is not owned, so
// both must outlive the loops; run_nats_ingest_once joins its second thread before it destroys
// `js`.
struct Context {
    std::shared_ptr<NatsIngestState> state;
    const bus::NatsConfig& config;
    std::shared_ptr<bus::NatsClient> client;
    jsCtx* js;
};

// Looks the stream up first and creates it only when the server reports it missing. A stream that
// exists is left as it is, even if its subject or age differs from the configuration.
Result<void> ensure_stream(const Context& c, std::uint64_t max_age_s) {
    return bus::run_step("ensure ingest stream", c.state->timing().step_seconds, [&](std::int64_t wait_ms) {
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = wait_ms;
        jsStreamInfo* info = nullptr;
        jsErrCode code{};
        natsStatus s = js_GetStreamInfo(&info, c.js, c.config.streams.ingest_name.c_str(), &o, &code);
        if (s == NATS_NOT_FOUND) {
            jsStreamConfig cfg;
            jsStreamConfig_Init(&cfg);
            cfg.Name = c.config.streams.ingest_name.c_str();
            const char* subjects[] = {c.config.ingest_subject.c_str()};
            cfg.Subjects = subjects;
            cfg.SubjectsLen = 1;
            cfg.MaxAge = bus::max_age_nanoseconds(max_age_s);
            s = js_AddStream(&info, c.js, &cfg, &o, &code);
        }
        if (info) jsStreamInfo_Destroy(info);
        return s;
    });
}

// One consumer run; success only when it ends because of `stop`.
Result<void> run_ingest_consumer(const Context& c, bus::IngestMode mode, std::chrono::milliseconds& backoff) {
    auto& state = *c.state;
    const auto& timing = state.timing();
    std::size_t n = 0;
    for (const auto& d : state.devices())
        if (d.mode == mode) ++n;
    auto max_age = bus::parse_max_age(c.config.streams.max_age);
    if (!max_age) return fail(max_age.error());
    if (auto ensured = ensure_stream(c, *max_age); !ensured) return ensured;

    const std::string& stream = c.config.streams.ingest_name;
    // The exchange lets one consumer run through, even with two threads arriving together. The
    // result is ignored, as the old consumer may well not exist.
    if (!state.legacy_deleted.exchange(true)) {
        (void)bus::run_step("delete legacy consumer", timing.step_seconds, [&](std::int64_t wait_ms) {
            jsOptions o;
            jsOptions_Init(&o);
            o.Wait = wait_ms;
            return js_DeleteConsumer(c.js, stream.c_str(), kLegacyConsumer, &o, nullptr);
        });
    }

    const char* durable = mode == bus::IngestMode::latest ? kLatestConsumer : kStreamConsumer;
    auto created = bus::run_step("create consumer", timing.step_seconds, [&](std::int64_t wait_ms) {
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = wait_ms;
        jsConsumerConfig cfg;
        jsConsumerConfig_Init(&cfg);
        cfg.Durable = durable;
        cfg.FilterSubject = c.config.ingest_subject.c_str();
        // Decides where a newly made consumer begins: with the last message of each subject for
        // latest, with messages published from then on for stream. Both modes filter on the same
        // subject, so each consumer has its own position and acknowledgements.
        cfg.DeliverPolicy = mode == bus::IngestMode::latest ? js_DeliverLastPerSubject : js_DeliverNew;
        cfg.AckPolicy = js_AckExplicit;
        cfg.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.ack_wait).count();
        cfg.MaxAckPending = max_ack_pending(mode, n);
        jsConsumerInfo* info = nullptr;
        jsErrCode code{};
        const natsStatus s = js_AddConsumer(&info, c.js, stream.c_str(), &cfg, &o, &code);
        if (info) jsConsumerInfo_Destroy(info);
        return s;
    });
    if (!created) return created;

    natsSubscription* raw = nullptr;
    auto opened = bus::run_step("open message stream", timing.step_seconds, [&](std::int64_t wait_ms) {
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = wait_ms;
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = stream.c_str();
        so.Consumer = durable;
        jsErrCode code{};
        return js_PullSubscribe(&raw, c.js, c.config.ingest_subject.c_str(), durable, &o, &so, &code);
    });
    if (!opened) return opened;
    auto sub = std::make_shared<Subscription>(raw);

    // Attached only now that the subscription is open. The delay is the caller's variable, so a
    // failure after this point waits the first delay again, not the one earlier failures had grown
    // to.
    state.mark_attached(mode_index(mode));
    backoff = timing.backoff_first;
    core::module_logger("kelm_loom::adapters::nats")
        ->info("NATS ingest consumer {} attached ({} device(s))", durable, n);

    // The client returns a pull only once its batch is full or it expires,
    // which would hold a lone message for the whole expiry. So each pull is
    // no-wait: the server hands over what it has at once, up to the batch,
    // and holds the pull until the first message when it has none. A server
    // that answers "no messages" at once instead gets a pull for the next
    // single message.
    bool for_one = false;
    for (;;) {
        // Waits before pulling, so a batch is not fetched into a queue without room for it. Stop
        // is checked afterwards because it may have been set during the wait.
        state.wait_for_room(mode, kPullBatch);
        if (state.stop.load()) return {};
        natsMsgList list{};
        jsFetchRequest req;
        jsFetchRequest_Init(&req);
        req.Batch = for_one ? 1 : kPullBatch;
        req.NoWait = !for_one;
        req.Expires = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.fetch_expires).count();
        req.Heartbeat = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.heartbeat).count();
        const natsStatus s = natsSubscription_FetchRequest(&list, sub->sub, &req);
        // A pull for one message lasts a single round: whatever its result, the next is a no-wait
        // batch again.
        const bool was_for_one = std::exchange(for_one, false);
        if (s == NATS_NOT_FOUND) {
            // Switches to the waiting pull only after a no-wait one came back empty; without it,
            // an idle stream would be polled in a tight loop.
            for_one = !was_for_one;
            continue;
        }
        if (s == NATS_TIMEOUT) continue;
        if (s != NATS_OK) {
            natsMsgList_Destroy(&list);
            // The final stop closed the connection under the pull.
            if (state.stop.load()) return {};
            if (s == NATS_INVALID_SUBSCRIPTION) return fail("consumer stream ended");
            return fail(fmt::format("consumer error: {}", bus::nats_error_text(s)));
        }
        for (int i = 0; i < list.Count; ++i) {
            natsMsg* msg = list.Msgs[i];
            // The handle owns the message from here. Clearing the slot keeps the list's
            // destruction below from freeing it a second time.
            list.Msgs[i] = nullptr;
            state.handle_message(ingest_message(msg, sub, c.client), mode, std::chrono::steady_clock::now());
        }
        natsMsgList_Destroy(&list);
    }
}

// Repeats consumer runs until stop or until the client is closed. With a first delay of 100 ms and
// a cap of 500 ms, failures in a row wait 100, 200, 400, then 500 ms.
void run_ingest_mode(const Context& c, bus::IngestMode mode) {
    std::chrono::milliseconds backoff = c.state->timing().backoff_first;
    while (!c.state->stop.load()) {
        auto ran = run_ingest_consumer(c, mode, backoff);
        if (ran) return;
        // A closed client never connects again: the ingest makes a new one.
        if (c.client->closed()) return;
        core::module_logger("kelm_loom::adapters::nats")
            ->warn("NATS ingest ({}): {}; retrying", mode_word(mode), ran.error().message);
        c.state->set_consumer_error(mode_index(mode), ran.error().message);
        if (!pause(*c.state, backoff)) return;
        backoff = std::min(backoff * 2, c.state->timing().backoff_cap);
    }
}

}  // namespace

// Caps the deliveries the server leaves unacknowledged at once. For stream the cap grows with the
// devices: 3 give 6144, and 0 counts as 1, giving 2048. For latest it is fixed.
int max_ack_pending(bus::IngestMode mode, std::size_t devices_of_mode) {
    if (mode == bus::IngestMode::latest) return 1000;
    return static_cast<int>(2048 * std::max<std::size_t>(devices_of_mode, 1));
}

namespace {

// One client's life: true when the library closed it for good, so that a
// new one is wanted.
bool run_nats_ingest_once(const std::shared_ptr<NatsIngestState>& state, const bus::NatsConfig& config) {
    const auto& timing = state->timing();
    std::chrono::milliseconds backoff = timing.backoff_first;
    std::shared_ptr<bus::NatsClient> client;
    while (!client) {
        if (state->stop.load()) return false;
        auto connected = bus::connect_nats({.url = config.url,
                                            .name = "kelm-loom-ingest",
                                            .creds_file = config.creds_file,
                                            .reconnect_wait = timing.reconnect_wait});
        if (connected) {
            client = std::move(*connected);
            break;
        }
        core::module_logger("kelm_loom::adapters::nats")->warn("NATS ingest: {}; retrying", connected.error().message);
        // No consumer has run on this client yet, so the connection failure is recorded against
        // each wanted mode.
        for (int k = 0; k < 2; ++k)
            if (state->wanted() & (1U << k)) state->set_consumer_error(k, connected.error().message);
        if (!pause(*state, backoff)) return false;
        backoff = std::min(backoff * 2, timing.backoff_cap);
    }
    // Gives the state a share in the client, through which the adapter's destructor can cut the
    // connection under a held pull.
    state->hold_client(client);
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, client->get(), nullptr) != NATS_OK) {
        state->hold_client(nullptr);
        return false;
    }
    {
        Context c{state, config, client, js};
        // This thread runs the stream consumer itself; only both modes at
        // once need a second thread, and a refused one leaves that consumer
        // unattached with the reason until the next connection.
        std::thread latest;
        if ((state->wanted() & kLatestBit) && (state->wanted() & kStreamBit)) {
            try {
                latest = core::start_thread([&c] { run_ingest_mode(c, bus::IngestMode::latest); });
            } catch (const std::system_error& e) {
                const std::string why = fmt::format("no thread for the consumer: {}", e.what());
                core::module_logger("kelm_loom::adapters::nats")->error("NATS ingest (latest): {}", why);
                state->set_consumer_error(mode_index(bus::IngestMode::latest), why);
            }
            run_ingest_mode(c, bus::IngestMode::stream);
        } else if (state->wanted() & kLatestBit) {
            run_ingest_mode(c, bus::IngestMode::latest);
        } else if (state->wanted() & kStreamBit) {
            run_ingest_mode(c, bus::IngestMode::stream);
        }
        // The second thread uses `c` by reference, so it must end before this scope does, and
        // before the JetStream context is destroyed.
        if (latest.joinable()) latest.join();
    }
    jsCtx_Destroy(js);
    // Drops the state's share; messages not yet settled keep the client alive through their own.
    state->hold_client(nullptr);
    return !state->stop.load() && client->closed();
}

}  // namespace

// Blocks for the whole ingest, so it is run on a thread of its own. The state outlives each
// client, and what is queued in it carries over to the next connection.
void run_nats_ingest(const std::shared_ptr<NatsIngestState>& state, const bus::NatsConfig& config) {
    // A server that goes on refusing closes each new client at once too.
    std::chrono::milliseconds backoff = state->timing().backoff_first;
    while (run_nats_ingest_once(state, config)) {
        core::module_logger("kelm_loom::adapters::nats")
            ->warn("NATS ingest: the client closed its connection for good; connecting afresh");
        if (!pause(*state, backoff)) return;
        backoff = std::min(backoff * 2, state->timing().backoff_cap);
    }
}

}  // namespace kelm::sources::nats
