#include "bus/mqtt/mqtt_client.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bus/mqtt/corked_turn.hpp"
#include "core/module_logger.hpp"
#include "core/thread_name.hpp"
#include "core/utf8.hpp"

namespace kelm::bus {
namespace {

constexpr std::string_view kLogTarget = "kelm_loom::adapters::mqtt";

std::shared_ptr<spdlog::logger> mqtt_log() {
    return core::module_logger(std::string(kLogTarget));
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library's own text, but where it has none for the code.
std::string error_text(int rc) {
    switch (rc) {
        case MOSQ_ERR_ERRNO: return std::strerror(errno);
        // A half-open link, or a broker that took the connection and froze.
        case MOSQ_ERR_KEEPALIVE: return "no answer from the broker within the keep-alive";
        case MOSQ_ERR_LOOKUP: return "the broker's host name could not be resolved";
        case MOSQ_ERR_MALFORMED_PACKET: return "malformed packet from the broker";
        default: break;
    }
    const std::string text = mosquitto_strerror(rc);
    if (rc != MOSQ_ERR_UNKNOWN && text == "Unknown error.") return fmt::format("client library error {}", rc);
    return text;
}

bool has_wildcard(std::string_view topic) {
    return topic.find_first_of("+#") != std::string_view::npos;
}

// Why the library would refuse the topic when the request is sent, on the
// link thread, where the record could only be dropped; none when it takes it.
std::optional<std::string> topic_refusal(const std::string& topic) {
    if (has_wildcard(topic)) return "wildcards (+, #) are not allowed";
    if (topic.empty()) return "the topic is empty";
    if (topic.size() > 65535 ||
        mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return "not UTF-8 text without control characters";
    if (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS) return "not a topic name";
    return std::nullopt;
}

struct Request {
    std::string topic;
    std::string payload;
    std::optional<core::Ack> ack;
};

}  // namespace

std::size_t mqtt_publish_packet_size(std::size_t topic_bytes, std::size_t payload_bytes) {
    // Variable header: topic length prefix, topic, packet id; then payload.
    const std::size_t remaining = 2 + topic_bytes + 2 + payload_bytes;
    std::size_t length_bytes = 1;
    for (std::size_t n = remaining; n >= 128; n /= 128) ++length_bytes;
    return 1 + length_bytes + remaining;
}

struct MqttClient::State {
    explicit State(MqttClientSetup s) : setup(std::move(s)) {}
    ~State() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    MqttClientSetup setup;

    // The request queue, shared with the publishing tasks.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> queue;
    bool closed = false;
    bool ended = false;

    // The link thread's own: what awaits its PUBACK, by packet id, with the
    // order it was sent in (ids start again on each connection's handle).
    struct Unconfirmed {
        std::uint64_t sent;
        Request request;
    };
    std::map<int, Unconfirmed> inflight;
    std::uint64_t sent_count = 0;
    // The requests of the link's current turn, taken out of the queue.
    std::deque<Request> batch;
    std::chrono::milliseconds backoff{0};
    bool was_down = false;
    std::optional<std::string> connack_error;
    bool link_up = false;
    // The filters of the link's SUBSCRIBE, in its order: the broker's
    // SUBACK answers each in that order.
    std::vector<std::string> subscribed;

    // Whether the link thread waits, or is about to, having found nothing
    // it could send: set under `mutex`, where records are queued, so a
    // record queued after it wakes the link; a busy link looks at the queue
    // again before it waits and needs no wake-up.
    std::atomic<bool> link_waiting{false};

    std::atomic<std::uint64_t> confirmed{0};
    std::atomic<std::size_t> inflight_count{0};
    // Requests the link has taken out of the queue and not yet handed to
    // libmosquitto, so that the pending count still holds them.
    std::atomic<std::size_t> sending{0};

    // This client's own stop; the status flag is the owner's and outlives it.
    std::atomic<bool> stop{false};

    // Wakes the link thread out of its wait on the socket: a record queued
    // or a stop is acted on at once instead of at the end of the wait.
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    void wake_link() const {
        if (wake_fd < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }

    // Waits until the broker's socket has something for us (or can take
    // what libmosquitto holds back), a wake-up arrives, or `limit` passes;
    // true when the socket has something to read (or failed), so that only
    // then is it read. The wake-up is consumed before the caller looks at
    // the queue again, so none is lost.
    bool wait_for_work(mosquitto* m, int limit_ms) const {
        // poll() skips a negative descriptor (no eventfd, no socket yet).
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {mosquitto_socket(m), POLLIN, 0}};
        if (mosquitto_want_write(m)) fds[1].events |= POLLOUT;
        const int ready = ::poll(fds, 2, limit_ms);
        // Read only when it fired: a link woken by the broker's socket (a
        // PUBACK, mostly) saves a system call that would find nothing.
        std::uint64_t drained = 0;
        if (wake_fd >= 0 && (ready < 0 || (fds[0].revents & POLLIN) != 0))
            [[maybe_unused]] const auto n = ::read(wake_fd, &drained, sizeof drained);
        return ready < 0 || (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }

    bool stopping() const { return stop.load() || setup.status->stop_requested.load(); }
    // Whether the status is still this link's to write.
    bool reports() const { return setup.status->link.load() == this; }

    // Publishes the broker never confirmed: a record with an acknowledgement
    // hears Retry and comes again from its source; one without (a polled
    // source's) has nobody to send it again, so it goes back to the front
    // of the queue, in the order it was sent, for the next connection.
    void release_inflight() {
        std::vector<Unconfirmed*> order;
        for (auto& [mid, unconfirmed] : inflight) order.push_back(&unconfirmed);
        std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->sent < b->sent; });
        std::deque<Request> again;
        for (auto* unconfirmed : order) {
            auto& request = unconfirmed->request;
            if (request.ack)
                request.ack->settle(core::AckOutcome::Retry);
            else
                again.push_back(std::move(request));
        }
        {
            std::lock_guard lock(mutex);
            queue.insert(queue.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
        }
        inflight.clear();
        inflight_count.store(0);
    }

    // Sleeps, waking early when the client stops; false when it stopped.
    bool sleep(std::chrono::milliseconds span) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, span, [this] { return stopping(); });
        return !stopping();
    }
};

namespace {

using State = MqttClient::State;

void on_connect(mosquitto* m, void* obj, int rc) {
    auto* s = static_cast<State*>(obj);
    if (rc != 0) {
        // The broker refused: the link ends here and counts as a failure.
        s->connack_error = mosquitto_connack_string(rc);
        mosquitto_disconnect(m);
        return;
    }
    s->link_up = true;
    if (s->reports()) s->setup.status->set_connected();
    s->backoff = s->setup.backoff_first;
    if (s->was_down) {
        mqtt_log()->info("MQTT {}: connected", s->setup.label);
        s->was_down = false;
    }
    // A filter the broker cannot take is left out, named in the status: in
    // one SUBSCRIBE it would refuse the others with it.
    s->subscribed.clear();
    for (const auto& f : s->setup.filters) {
        if (mosquitto_sub_topic_check2(f.c_str(), f.size()) != MOSQ_ERR_SUCCESS ||
            mosquitto_validate_utf8(f.data(), static_cast<int>(f.size())) != MOSQ_ERR_SUCCESS) {
            mqtt_log()->warn("MQTT {}: '{}' is not a valid topic filter; not subscribed", s->setup.label, f);
            if (s->reports())
                s->setup.status->set_last_error(fmt::format("subscribe to '{}' refused: not a valid topic filter", f));
            continue;
        }
        s->subscribed.push_back(f);
    }
    if (s->subscribed.empty()) return;
    std::vector<char*> subs;
    for (auto& f : s->subscribed) subs.push_back(f.data());
    const int sub_rc =
        mosquitto_subscribe_multiple(m, nullptr, static_cast<int>(subs.size()), subs.data(), 1, 0, nullptr);
    if (sub_rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(sub_rc);
        mqtt_log()->warn("MQTT subscribe failed: {}", text);
        if (s->reports()) s->setup.status->set_last_error(fmt::format("subscribe failed: {}", text));
    }
}

// A broker that refuses a filter (one it does not allow this client) says so
// in the SUBACK only: the link stays up and nothing ever arrives on it.
void on_subscribe(mosquitto*, void* obj, int, int count, const int* granted) {
    auto* s = static_cast<State*>(obj);
    for (int i = 0; i < count && static_cast<std::size_t>(i) < s->subscribed.size(); ++i) {
        if (granted[i] < 0x80) continue;
        const auto& filter = s->subscribed[static_cast<std::size_t>(i)];
        mqtt_log()->warn("MQTT {}: the broker refused the subscription to '{}'", s->setup.label, filter);
        if (s->reports())
            s->setup.status->set_last_error(fmt::format("subscribe to '{}' refused by the broker", filter));
    }
}

void on_publish(mosquitto*, void* obj, int mid) {
    auto* s = static_cast<State*>(obj);
    const auto it = s->inflight.find(mid);
    if (it == s->inflight.end()) return;
    // Counted before the record hears of it: whoever waits on the
    // acknowledgement then sees the count that includes it.
    auto ack = std::move(it->second.request.ack);
    s->inflight.erase(it);
    s->inflight_count.store(s->inflight.size());
    s->confirmed.fetch_add(1);
    if (ack) ack->settle(core::AckOutcome::Done);
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* s = static_cast<State*>(obj);
    const std::string_view topic = msg->topic ? msg->topic : "";
    const auto payload_len = static_cast<std::size_t>(std::max(msg->payloadlen, 0));
    std::size_t packet = mqtt_publish_packet_size(topic.size(), payload_len);
    if (msg->qos == 0) packet -= 2;  // no packet id
    if (packet > kMqttMaxPacketBytes) {
        if (s->setup.on_oversize) s->setup.on_oversize(packet);
        return;
    }
    if (s->setup.on_message)
        s->setup.on_message(topic, {static_cast<const char*>(msg->payload), payload_len}, msg->retain);
}

mosquitto* new_handle(State& s) {
    const auto& o = s.setup.options;
    mosquitto* m = mosquitto_new(o.client_id.c_str(), o.clean_session, &s);
    if (!m) return nullptr;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m, o.max_inflight);
    if (o.username && o.password) mosquitto_username_pw_set(m, o.username->c_str(), o.password->c_str());
    // A link that asked for TLS and could not set it up must not go out in
    // clear with the credentials.
    if (o.tls && mosquitto_tls_set(m, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        return nullptr;
    }
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_publish_callback_set(m, on_publish);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    mosquitto_message_callback_set(m, on_message);
    return m;
}

// Sends what the queue holds while the link is up, within the in-flight
// limit; none on a link error. The requests are taken out under one lock
// for the whole turn, so that the lanes queueing records meet the lock as
// seldom as possible; those a link error leaves unsent go back to the front
// of the queue in their order, for the next connection.
std::optional<std::string> send_queued(State& s, mosquitto* m) {
    const std::size_t room =
        s.inflight.size() < s.setup.options.max_inflight ? s.setup.options.max_inflight - s.inflight.size() : 0;
    if (room == 0) return std::nullopt;
    // Swapped with the queue rather than made anew, so that neither gives
    // up its storage between turns.
    std::deque<Request>& batch = s.batch;
    {
        std::lock_guard lock(s.mutex);
        if (s.queue.empty()) return std::nullopt;
        const std::size_t n = std::min(room, s.queue.size());
        if (n == s.queue.size()) {
            batch.swap(s.queue);
        } else {
            batch.insert(batch.end(), std::make_move_iterator(s.queue.begin()),
                         std::make_move_iterator(s.queue.begin() + static_cast<std::ptrdiff_t>(n)));
            s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
        }
        s.sending.store(batch.size());
    }
    const CorkedTurn cork([m] { return mosquitto_socket(m); }, batch.size());
    while (!batch.empty()) {
        Request r = std::move(batch.front());
        batch.pop_front();
        int mid = 0;
        const int rc =
            mosquitto_publish(m, &mid, r.topic.c_str(), static_cast<int>(r.payload.size()), r.payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            s.sending.fetch_sub(1);
            if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
                // Never sent: it goes back with the rest of the turn.
                batch.push_front(std::move(r));
                std::lock_guard lock(s.mutex);
                s.queue.insert(s.queue.begin(), std::make_move_iterator(batch.begin()),
                               std::make_move_iterator(batch.end()));
                batch.clear();
                s.sending.store(0);
                return error_text(rc);
            }
            if (r.ack) r.ack->settle(core::AckOutcome::Retry);
            // The topic was checked when the request was queued; a refusal
            // here is the library's own and must not pass unseen.
            mqtt_log()->warn("MQTT {}: publish to '{}' refused: {}", s.setup.label, core::utf8_lossy(r.topic),
                             error_text(rc));
            continue;
        }
        s.inflight.emplace(mid, State::Unconfirmed{++s.sent_count, std::move(r)});
        s.inflight_count.store(s.inflight.size());
        // Counted in flight before it stops counting as being sent: the
        // pending count may see it twice for a moment, never not at all.
        s.sending.fetch_sub(1);
    }
    return std::nullopt;
}

// The steps of libmosquitto's loop on a socket this link has already
// waited on: its own loop would wait again, and read the wake-up pipe
// libmosquitto writes to on every publish, two system calls a turn that
// this link, with its own wake-up, does not need. `readable` says whether
// the socket has anything to read.
int run_socket_steps(mosquitto* m, bool readable) {
    if (readable) {
        if (const int rc = mosquitto_loop_read(m, 1); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    if (mosquitto_socket(m) >= 0 && mosquitto_want_write(m)) {
        if (const int rc = mosquitto_loop_write(m, 1); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_loop_misc(m);
}

// One connection from connect to its end: the error that ended it, or none
// when the client stopped.
std::optional<std::string> run_connection(State& s, mosquitto* m) {
    const auto& o = s.setup.options;
    s.connack_error.reset();
    s.link_up = false;
    const int rc = mosquitto_connect(m, o.host.c_str(), o.port, o.keep_alive_s);
    if (rc != MOSQ_ERR_SUCCESS) return error_text(rc);
    while (true) {
        if (s.stopping()) {
            mosquitto_disconnect(m);
            mosquitto_loop(m, 0, 1);
            return std::nullopt;
        }
        if (s.link_up)
            if (auto error = send_queued(s, m)) return error;
        bool more = false;
        {
            std::lock_guard lock(s.mutex);
            more = s.link_up && !s.queue.empty() && s.inflight.size() < o.max_inflight;
            s.link_waiting.store(!more);
        }
        // libmosquitto's own wait cannot see the request queue; ours also
        // wakes on a queued record, so a publish leaves at once. A link with
        // more to send reads the socket without waiting: a read that finds
        // nothing costs what a look at the socket would.
        const bool ready = more || s.wait_for_work(m, 20);
        s.link_waiting.store(false);
        const int loop_rc = run_socket_steps(m, ready);
        if (loop_rc != MOSQ_ERR_SUCCESS) {
            if (s.connack_error) return *s.connack_error;
            return error_text(loop_rc);
        }
    }
}

void run_link(std::shared_ptr<State> s) {
    // Named, so that `top -H` and the benchmark's thread figures tell the
    // link apart from the process's other threads.
    core::name_this_thread("kelm-mqtt");
    s->backoff = s->setup.backoff_first;
    while (true) {
        mosquitto* m = new_handle(*s);
        std::optional<std::string> error =
            m ? run_connection(*s, m) : std::optional<std::string>("cannot set up the client (out of memory or no TLS)");
        s->release_inflight();
        s->link_up = false;
        if (m) mosquitto_destroy(m);
        if (s->stopping()) break;
        if (s->reports()) s->setup.status->set_error(*error);
        if (!s->was_down) {
            mqtt_log()->warn("MQTT {}: connection lost/failed (retrying with backoff): {}", s->setup.label, *error);
            s->was_down = true;
        } else {
            mqtt_log()->debug("MQTT {}: still down: {}", s->setup.label, *error);
        }
        if (!s->sleep(s->backoff)) break;
        s->backoff = std::min(s->backoff * 2, s->setup.backoff_cap);
    }
    if (s->reports()) s->setup.status->connected.store(false);
    std::deque<Request> left;
    {
        std::lock_guard lock(s->mutex);
        s->closed = true;
        left.swap(s->queue);
    }
    for (auto& r : left)
        if (r.ack) r.ack->settle(core::AckOutcome::Retry);
    {
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }
    s->wake.notify_all();
}

}  // namespace

MqttClient::MqttClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

MqttClient::~MqttClient() {
    stop(std::chrono::milliseconds(2000));
}

std::shared_ptr<MqttClient> MqttClient::start(MqttClientSetup setup) {
    init_library();
    auto state = std::make_shared<State>(std::move(setup));
    state->setup.status->stop_requested.store(false);
    state->setup.status->link.store(state.get());
    std::thread(run_link, state).detach();
    return std::shared_ptr<MqttClient>(new MqttClient(std::move(state)));
}

std::expected<void, MqttPublishRefused> MqttClient::try_publish(std::string topic, std::string payload,
                                                                const core::Ack* ack) {
    if (auto refusal = topic_refusal(topic))
        return std::unexpected(MqttPublishRefused{
            fmt::format("invalid publish topic '{}': {}", core::utf8_lossy(topic), *refusal), false});
    const std::size_t packet = mqtt_publish_packet_size(topic.size(), payload.size());
    if (packet > kMqttMaxPacketBytes)
        return std::unexpected(MqttPublishRefused{
            fmt::format("record of {} bytes exceeds the MQTT packet limit of {} bytes", packet, kMqttMaxPacketBytes),
            true});
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return std::unexpected(MqttPublishRefused{"request queue is closed", false});
        if (state_->queue.size() >= state_->setup.queue_capacity)
            return std::unexpected(MqttPublishRefused{"request queue is full", false});
        std::optional<core::Ack> part;
        if (ack) part = ack->add_part();
        const bool was_empty = state_->queue.empty();
        state_->queue.push_back(Request{std::move(topic), std::move(payload), std::move(part)});
        // A non-empty queue already has a wake-up pending or is being sent,
        // and a link that is not waiting sees the record before it next
        // waits.
        wake = was_empty && state_->link_waiting.load();
    }
    // Woken once the lock is let go, so that the link does not wake only to
    // wait for it.
    if (wake) state_->wake_link();
    return {};
}

bool MqttClient::stop(std::chrono::milliseconds limit) {
    state_->setup.status->stop_requested.store(true);
    std::unique_lock lock(state_->mutex);
    state_->stop.store(true);
    state_->wake.notify_all();
    state_->wake_link();
    return state_->wake.wait_for(lock, limit, [this] { return state_->ended; });
}

const std::shared_ptr<MqttStatus>& MqttClient::status() const {
    return state_->setup.status;
}

std::uint64_t MqttClient::confirmed() const {
    return state_->confirmed.load();
}

std::size_t MqttClient::pending() const {
    std::lock_guard lock(state_->mutex);
    // Read in the order the link moves a request (taken, then in flight),
    // so that one on its way is counted at least once.
    const std::size_t taken = state_->sending.load();
    return state_->queue.size() + taken + state_->inflight_count.load();
}

}  // namespace kelm::bus
