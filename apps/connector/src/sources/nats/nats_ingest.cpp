/*
 * Turns pulled JetStream messages into machine records and sends each acknowledgement once the
 * records' outcome is known. handle_message finds the matching devices and gives each a part of
 * one acknowledgement; the decoded entries wait in per-subject slots until take_records or drain
 * empties them. Outcomes come back through AckSettler, whose single thread does the sending.
 * Slots, statistics and weight totals share mutex_, while the settler and the held client have
 * locks of their own. Parts are settled and overflow is logged after mutex_ is released, and
 * consumers blocked in wait_for_room wait on that same mutex.
 */
#include "sources/nats/nats_ingest.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/machine_record_weight.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sources/ingest_text.hpp"
#include "sources/payload_decode.hpp"

namespace kelm::sources::nats {

namespace {

// Keeps a repeating warning rare: with `every` at 1000 it is true for n = 1, 1000, 2000 and so on.
// `every` must not be zero, as it is a divisor.
bool thinned(std::uint64_t n, std::uint64_t every) {
    return n == 1 || n % every == 0;
}

}  // namespace

bool subject_matches(std::string_view pattern, std::string_view subject) {
    const auto p = split_levels(pattern, '.');
    const auto s = split_levels(subject, '.');
    std::size_t i = 0;
    for (; i < p.size(); ++i) {
        // Tested before ">" so that ">" needs a token of its own: "a.>" takes "a.b" and "a.b.c"
        // but not "a".
        if (i >= s.size()) return false;
        if (p[i] == ">") return true;
        if (p[i] != "*" && p[i] != s[i]) return false;
    }
    // The pattern is used up here, so tokens left in the subject mean no match: "a.*" does not
    // take "a.b.c".
    return i == s.size();
}

bool subject_has_wildcard(std::string_view subject) {
    for (auto t : split_levels(subject, '.'))
        if (t == "*" || t == ">") return true;
    return false;
}

std::int64_t nak_delay_seconds(std::int64_t delivered) {
    // Counts below 1 are treated as a first delivery. The cap of 16 keeps the shift within the
    // 64-bit range however often a message comes back; the result has long reached the limit of 60
    // by then. Delivery 5 shifts by 4 and gives 32, delivery 6 would give 64 and is cut to 60.
    const std::int64_t shift = std::min<std::int64_t>(std::max<std::int64_t>(delivered, 1) - 1, 16);
    return std::min<std::int64_t>(std::int64_t{2} << shift, 60);
}

// Holds every matched message until its outcome is known and sends its
// acknowledgements on one thread: in-progress while the record runs, then
// the final kind. Acknowledgements ready together are confirmed together.
class AckSettler {
public:
    // Keeps only a reference, so the state has to outlive the thread; its destructor calls halt()
    // for that reason.
    explicit AckSettler(NatsIngestState& state) : state_(state) {}
    ~AckSettler() { halt(); }

    void start(const std::shared_ptr<AckSettler>& self) {
        // The thread owns a reference to the settler until run() returns. Dropping settler_ alone
        // would therefore never end it: halt() has to be called.
        thread_ = std::thread([self] { self->run(); });
    }

    void halt() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        // After the first join the thread is no longer joinable, so the later call from the
        // destructor does nothing here.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    // Starts watching `message`; its acknowledgement follows `ack`'s outcome.
    void track(std::unique_ptr<JsMessage> message, std::int64_t delivered, const core::Ack& ack,
               const std::shared_ptr<AckSettler>& self) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            // The entry goes in before the callback is registered below, so an outcome that
            // arrives at once finds it. In the other order run() would meet an unknown id, skip
            // it, and keep sending in-progress for a message already settled.
            entries_.emplace(id, Entry{std::move(message), delivered,
                                       std::chrono::steady_clock::now() + state_.timing().in_progress_every});
        }
        cv_.notify_all();
        // The callback holds the settler weakly: an acknowledgement that outlives it neither keeps
        // it alive nor reaches a destroyed object, and its outcome is then ignored.
        std::weak_ptr<AckSettler> weak = self;
        ack.on_settle([weak, id](core::AckOutcome outcome) {
            if (auto s = weak.lock()) s->ready(id, outcome);
        });
    }

private:
    struct Entry {
        std::unique_ptr<JsMessage> message;
        std::int64_t delivered;
        SteadyTime next_progress;
    };
    // `owned` is set for a final acknowledgement and keeps the message alive until send_all is
    // through. For an in-progress one it is null and `message` points into an entry that stays in
    // entries_.
    struct Send {
        std::unique_ptr<JsMessage> owned;
        JsMessage* message;
        AckKind kind;
        std::chrono::seconds delay{0};
    };

    // Runs on whichever thread settles the last part, so it only queues the outcome; the network
    // work is left to run().
    void ready(std::uint64_t id, core::AckOutcome outcome) {
        {
            std::lock_guard lock(mutex_);
            ready_.emplace_back(id, outcome);
        }
        cv_.notify_all();
    }

    // Maps the outcome to the kind sent: Failed ends the message for good (term), Retry returns it
    // with a delay that grows with its delivery count, and anything else stays a plain ack. Takes
    // the message out of `e`, and is called without the lock because it may log.
    Send final_send(Entry& e, core::AckOutcome outcome) {
        auto log = core::module_logger("kelm_loom::adapters::nats");
        Send s{std::move(e.message), nullptr, AckKind::ack};
        s.message = s.owned.get();
        if (outcome == core::AckOutcome::Failed) {
            s.kind = AckKind::term;
            const auto n = state_.terminated.fetch_add(1) + 1;
            if (thinned(n, 1000))
                log->warn(
                    "NATS ingest: {} message(s) terminated (pipeline failure a retry cannot fix; see engine.stats in "
                    "/api/status)",
                    n);
        } else if (outcome == core::AckOutcome::Retry) {
            s.kind = AckKind::nak;
            s.delay = std::chrono::seconds(nak_delay_seconds(e.delivered));
            const auto n = state_.redelivered.fetch_add(1) + 1;
            if (thinned(n, 1000))
                log->warn(
                    "NATS ingest: {} message(s) returned to JetStream for redelivery (sink failure, overflow or "
                    "shutdown)",
                    n);
        }
        return s;
    }

    void run() {
        for (;;) {
            std::vector<Send> sends;
            {
                std::unique_lock lock(mutex_);
                auto due = [&] {
                    const auto now = std::chrono::steady_clock::now();
                    for (const auto& [id, e] : entries_)
                        if (e.next_progress <= now) return true;
                    return false;
                };
                // Stays at max() when nothing is tracked, and the wait then has no deadline.
                auto earliest = SteadyTime::max();
                for (const auto& [id, e] : entries_) earliest = std::min(earliest, e.next_progress);
                // A message tracked during the wait may be due before
                // `earliest`: it ends the wait so its period is scheduled.
                const std::uint64_t tracked = next_id_;
                auto woken = [&] { return stop_ || !ready_.empty() || next_id_ != tracked; };
                if (earliest == SteadyTime::max())
                    cv_.wait(lock, woken);
                else
                    cv_.wait_until(lock, earliest, [&] { return woken() || due(); });
                // Checked before the ready outcomes are taken, so those that arrive together with
                // the stop are not sent. A batch already handed to send_all is finished first.
                if (stop_) return;
                std::deque<std::pair<std::uint64_t, core::AckOutcome>> ready;
                // Swapped into a local queue because the lock is released inside the loop, and
                // ready() may append to ready_ meanwhile.
                ready.swap(ready_);
                for (auto& [id, outcome] : ready) {
                    auto it = entries_.find(id);
                    if (it == entries_.end()) continue;
                    Entry e = std::move(it->second);
                    // Erased before the in-progress pass below, so a settled message gets no
                    // in-progress after its final acknowledgement.
                    entries_.erase(it);
                    lock.unlock();
                    sends.push_back(final_send(e, outcome));
                    lock.lock();
                }
                const auto now = std::chrono::steady_clock::now();
                for (auto& [id, e] : entries_) {
                    if (e.next_progress > now) continue;
                    // Advances from the planned time, not from now, so lateness does not add up:
                    // with a 40 s period, a send due at 40 and made at 41 is followed by one at
                    // 80. If more than a period was missed, the entry is still due and the next
                    // round sends again at once.
                    e.next_progress += state_.timing().in_progress_every;
                    sends.push_back(Send{nullptr, e.message.get(), AckKind::in_progress});
                }
                // The in-progress sends borrow their messages: the entries
                // stay until their outcome, and only this thread removes them.
            }
            // Outside the lock, since a confirmation can block for up to ack_limit and track() and
            // ready() must not wait for it.
            send_all(sends);
        }
    }

    // Publishes everything first, then confirms once per link and shares that result. With three
    // messages on one link of which the second fails to publish, the first one's confirm() decides
    // for the first and third, while the second is recorded with its own error. A group in which
    // no publish succeeded is not confirmed at all.
    void send_all(std::vector<Send>& sends) {
        std::map<const void*, std::vector<std::pair<JsMessage*, std::optional<std::string>>>> by_link;
        for (auto& s : sends) {
            // The kind is the index, so acks_sent needs as many elements as AckKind has values.
            state_.acks_sent[static_cast<std::size_t>(s.kind)].fetch_add(1);
            auto published = s.message->publish_ack(s.kind, s.delay);
            by_link[s.message->link()].emplace_back(
                s.message, published ? std::nullopt : std::optional<std::string>(published.error().message));
        }
        for (auto& [link, group] : by_link) {
            std::optional<std::string> confirm_error;
            for (auto& [m, failed] : group)
                if (!failed) {
                    auto confirmed = m->confirm(state_.timing().ack_limit);
                    if (!confirmed) confirm_error = confirmed.error().message;
                    break;
                }
            for (auto& [m, failed] : group) {
                if (failed)
                    state_.ack_failed(*failed);
                else if (confirm_error)
                    state_.ack_failed(*confirm_error);
                else
                    state_.ack_succeeded();
            }
        }
    }

    NatsIngestState& state_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Messages awaiting their outcome, by id. Guarded by mutex_, like ready_, next_id_ and stop_.
    std::map<std::uint64_t, Entry> entries_;
    std::deque<std::pair<std::uint64_t, core::AckOutcome>> ready_;
    // Also tells the waiting thread that something new was tracked: a changed value ends its wait.
    std::uint64_t next_id_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Sizes stats_ from the member devices_, as the parameter has been moved from by then; this relies
// on devices_ being declared before stats_.
NatsIngestState::NatsIngestState(std::vector<bus::NatsDevice> devices, SteadyTime now, IngestTiming timing,
                                 std::size_t queued_bytes_bound)
    : devices_(std::move(devices)), timing_(timing), stats_(devices_.size()), queued_bytes_bound_(queued_bytes_bound) {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const auto& d = devices_[i];
        wildcard_.push_back(subject_has_wildcard(d.subject));
        wanted_ |= d.mode == bus::IngestMode::latest ? kLatestBit : kStreamBit;
        // One slot per device exists from the start, under the configured subject, so a device
        // that never sends anything is still reported offline, its silence counted from `now`. For
        // a wildcard device the key is the pattern itself; it counts towards
        // kMaxSubjectsPerDevice, and the concrete subjects get slots of their own.
        slots_.emplace(std::pair{i, d.subject}, SubjectSlot{d.id, d.subject, {}, 0, now, std::nullopt, std::nullopt});
    }
    settler_ = std::make_shared<AckSettler>(*this);
    // Last, because the thread uses this object through its reference as soon as it runs.
    settler_->start(settler_);
}

NatsIngestState::~NatsIngestState() {
    // Joins the thread while the counters, the timing and the mutex it uses still exist.
    settler_->halt();
}

void NatsIngestState::ack_failed(const std::string& why) {
    const auto n = ack_errors.fetch_add(1) + 1;
    if (thinned(n, 100))
        core::module_logger("kelm_loom::adapters::nats")->warn("NATS ack failed ({}); {} ack error(s) so far", why, n);
    ack_failing.store(true);
    std::lock_guard lock(mutex_);
    last_ack_error_ = fmt::format("ack failed: {}", why);
}

void NatsIngestState::ack_succeeded() {
    // Successes are the usual case and leave without taking the mutex; only the first one after a
    // failure clears the stored error.
    if (!ack_failing.exchange(false)) return;
    std::lock_guard lock(mutex_);
    last_ack_error_.reset();
}

void NatsIngestState::hold_client(std::shared_ptr<bus::NatsClient> client) {
    std::lock_guard lock(client_mutex_);
    client_ = std::move(client);
    // A stop that came before the connection found nothing to close.
    if (client_ && stop.load()) client_->close();
}

void NatsIngestState::cut_connection() {
    {
        std::lock_guard lock(client_mutex_);
        if (client_) client_->close();
    }
    // Closing the connection does not reach a consumer waiting for room, so it is woken too. It
    // leaves that wait only if `stop` is set, which is not done here.
    wake_consumers();
}

// With a batch of 200 and a bound of 1024, a queue of 824 entries lets the consumer go on and one
// of 825 holds it. One full subject holds the whole mode. `batch` must not exceed
// kStreamQueueBound: no stream queue, not even an empty one, would then have room, and only `stop`
// would end the wait.
void NatsIngestState::wait_for_room(bus::IngestMode mode, std::size_t batch) {
    // A latest queue keeps one entry and a newer one supersedes it.
    if (mode != bus::IngestMode::stream) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
        if (stop.load()) return true;
        // A message refused for weight holds the consumer until records are taken.
        if (queued_bytes_ >= queued_bytes_bound_ || weight_refused_) return false;
        for (const auto& [key, slot] : slots_)
            if (devices_[key.first].mode == mode && slot.queue.size() + batch > kStreamQueueBound) return false;
        return true;
    });
}

void NatsIngestState::wake_consumers() {
    // Taken so that a consumer between its check and its wait sees the wake.
    { std::lock_guard lock(mutex_); }
    room_.notify_all();
}

std::optional<std::string> NatsIngestState::last_ack_error() const {
    std::lock_guard lock(mutex_);
    return last_ack_error_;
}

void NatsIngestState::settle_unwanted(IngestMessage& message) {
    // Acknowledged with the settled ones, whose confirmations go in groups:
    // one round trip to the server for each unwanted message, on the
    // consumer's thread, would let a busy subject nobody reads hold up the
    // devices' own messages.
    if (!message.handle) return;
    auto [creation, receiver] = core::Ack::create();
    // Tracked first, then settled, so the outcome has an entry to find.
    settler_->track(std::move(message.handle), message.delivered, creation, settler_);
    creation.settle(core::AckOutcome::Done);
}

void NatsIngestState::handle_message(IngestMessage message, bus::IngestMode mode, SteadyTime now) {
    // The server passes any bytes as a subject. One that is not UTF-8 names
    // no machine the service can write: every text of it would show another
    // such subject's readings under the same machine id.
    if (!core::is_valid_utf8(message.subject)) {
        const auto n = dropped.fetch_add(1) + 1;
        if (thinned(n, 1000))
            core::module_logger("kelm_loom::adapters::nats")
                ->warn("NATS ingest: subject '{}' is not UTF-8; {} message(s) dropped so far",
                       core::utf8_lossy(message.subject), n);
        settle_unwanted(message);
        return;
    }
    std::vector<std::size_t> matched;
    bool wanted_elsewhere = false;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (!subject_matches(devices_[i].subject, message.subject)) continue;
        if (devices_[i].mode == mode)
            matched.push_back(i);
        else
            wanted_elsewhere = true;
    }
    if (matched.empty()) {
        if (!wanted_elsewhere) {
            const auto n = unmatched.fetch_add(1) + 1;
            if (thinned(n, 1000))
                core::module_logger("kelm_loom::adapters::nats")
                    ->warn("NATS ingest: subject '{}' matches no configured device; {} unmatched message(s) so far",
                           message.subject, n);
        }
        settle_unwanted(message);
        return;
    }
    auto [creation, receiver] = core::Ack::create();
    // Moves only the handle out; subject and payload are still read below. Tracking comes before
    // queueing because a part can be settled inside queue_for_device already.
    if (message.handle) settler_->track(std::move(message.handle), message.delivered, creation, settler_);
    for (const std::size_t i : matched) queue_for_device(i, message, creation.add_part(), now);
    // The creation part stays open until each matched device has its own. Without it, a first
    // device that settles at once, say for a stale value, could complete the message before the
    // second is added.
    creation.settle(core::AckOutcome::Done);
}

void NatsIngestState::queue_for_device(std::size_t index, const IngestMessage& message, core::Ack part,
                                       SteadyTime now) {
    const auto& device = devices_[index];
    // Decoded before the lock is taken, so a large payload does not hold up readers. A decode
    // error does not reject the message: it is queued with the error and becomes a record of bad
    // quality.
    auto decoded = decode_payload(device.data_type ? std::optional<std::string_view>(*device.data_type) : std::nullopt,
                                  message.payload);
    const std::size_t weight = core::json_value_weight(decoded.value) + message.payload.size();
    std::vector<PendingMessage> removed;
    bool over_bytes = false;
    {
        std::unique_lock lock(mutex_);
        const std::pair key{index, message.subject};
        auto it = slots_.find(key);
        if (it == slots_.end()) {
            // The empty string sorts before every subject, so these two bounds enclose exactly
            // this device's slots. The count walks them, but only when a subject is seen for the
            // first time.
            const auto first = slots_.lower_bound(std::pair{index, std::string()});
            const auto end = slots_.lower_bound(std::pair{index + 1, std::string()});
            if (static_cast<std::size_t>(std::distance(first, end)) >= kMaxSubjectsPerDevice) {
                lock.unlock();
                const auto n = dropped.fetch_add(1) + 1;
                if (thinned(n, 1000))
                    core::module_logger("kelm_loom::adapters::nats")
                        ->warn("NATS ingest: {}; {} message(s) dropped so far",
                               fmt::format("device {} exceeded {} concrete subjects", device.id, kMaxSubjectsPerDevice),
                               n);
                // Done rather than Retry: the subject would meet the same limit on each
                // redelivery.
                part.settle(core::AckOutcome::Done);
                return;
            }
            // Subjects under a wildcard become machines of their own: device "press" with subject
            // "plant.a" gives "press:plant.a".
            std::string machine_id = wildcard_[index] ? fmt::format("{}:{}", device.id, message.subject) : device.id;
            it = slots_.emplace(key, SubjectSlot{std::move(machine_id), message.subject, {}, 0, now, {}, {}}).first;
        }
        auto& slot = it->second;
        // Set before the stale and weight checks, so a message that is then refused still shows
        // the subject as alive. Clearing last_offline lets the next silence be reported as soon as
        // it is long enough.
        slot.last_seen = now;
        slot.last_offline.reset();
        if (device.mode == bus::IngestMode::latest && message.stream_sequence != 0) {
            // An older message that comes back (redelivered after a retry)
            // while a newer one waits or was taken: the newer one stands. A
            // first delivery is new whatever its place (a stream made anew
            // counts from 1 again).
            if (message.delivered > 1 && message.stream_sequence < slot.newest_sequence) {
                // With newest_sequence at 12, a redelivered 10 ends here as Done, while a
                // redelivered 12 is not older and is queued again.
                lock.unlock();
                part.settle(core::AckOutcome::Done);
                return;
            }
            slot.newest_sequence = message.stream_sequence;
        }
        const std::size_t bound = device.mode == bus::IngestMode::latest ? 1 : kStreamQueueBound;
        // Both totals drop together, as queued_bytes_ has to stay the sum of the slots'
        // queued_bytes. The entry is only set aside in `removed`, to be settled after the lock is
        // released.
        const auto take_oldest = [&] {
            queued_bytes_ -= slot.queue.front().weight;
            slot.queued_bytes -= slot.queue.front().weight;
            removed.push_back(std::move(slot.queue.front()));
            slot.queue.pop_front();
        };
        // A message that would pass the weight bound even with its subject's
        // whole queue gone waits in JetStream instead (a latest one is
        // dropped, the value before it kept); otherwise its subject's own
        // oldest make room.
        // Alone (nothing else queued) it goes in whatever its weight: it
        // would otherwise come back refused on every delivery for ever.
        const std::size_t others = queued_bytes_ - slot.queued_bytes;
        if (others != 0 && others + weight > queued_bytes_bound_) {
            over_bytes = true;
            // Makes wait_for_room hold the stream consumer even below the bound, instead of
            // pulling more that may be refused. A refusal needs another queue with entries, so the
            // next take_records finds one and clears the flag.
            if (device.mode == bus::IngestMode::stream) weight_refused_ = true;
        } else {
            while (slot.queue.size() >= bound) take_oldest();
            while (!slot.queue.empty() && queued_bytes_ + weight > queued_bytes_bound_) take_oldest();
            // Copied before the error is moved into the entry below. A message that decodes well
            // clears the device's earlier error.
            stats_[index].last_error = decoded.error;
            queued_bytes_ += weight;
            slot.queued_bytes += weight;
            slot.queue.push_back(PendingMessage{std::move(part), std::move(decoded.error), std::move(decoded.value),
                                                message.timestamp, weight});
        }
    }
    // A superseded latest value counts as handled; a stream entry pushed out
    // goes back to JetStream.
    const auto outcome = device.mode == bus::IngestMode::latest ? core::AckOutcome::Done : core::AckOutcome::Retry;
    for (auto& r : removed)
        if (r.ack) r.ack->settle(outcome);
    if (over_bytes) {
        // `part` is still held here, as only the queueing branch moves it away.
        part.settle(outcome);
        const auto n = overflowed.fetch_add(1) + 1;
        if (thinned(n, 1000))
            core::module_logger("kelm_loom::adapters::nats")
                ->warn("NATS ingest: {}; {} message(s) held back so far",
                       fmt::format("the queues hold more than {} bytes, device {}'s message {}", queued_bytes_bound_,
                                   device.id,
                                   device.mode == bus::IngestMode::latest ? "dropped" : "returned to JetStream"),
                       n);
    }
    if (device.mode == bus::IngestMode::stream && !removed.empty()) {
        // Counts once per arriving message, however many entries it pushed out.
        const auto n = overflowed.fetch_add(1) + 1;
        if (thinned(n, 1000))
            core::module_logger("kelm_loom::adapters::nats")
                ->warn("NATS ingest: {}; consumers are slower than ingest",
                       fmt::format("device {} queue full ({}), oldest entry returned to JetStream", device.id,
                                   kStreamQueueBound));
    }
}

core::CanonicalMachineData nats_record(const SubjectSlot& slot, const bus::NatsDevice& device,
                                       const PendingMessage& message) {
    std::optional<std::string> name;
    // Set only for a machine under a wildcard, whose id differs from the device's, and used only
    // for the wrapped form below.
    if (device.id != slot.machine_id) name = device.id;
    if (message.value.is_object()) {
        // An object that reads as a full machine record passes through with its own timestamp,
        // state and quality. Its machine id is replaced by the slot's, so a payload cannot write
        // under another machine; a differing id is kept in the metadata. Anything else is wrapped
        // as a plain value.
        if (auto passed = core::CanonicalMachineData::deserialize_value(message.value)) {
            auto r = std::move(*passed);
            if (r.machine.id != slot.machine_id) r.metadata["payload_machine_id"] = r.machine.id;
            r.machine.id = core::machine_id_or_unknown(slot.machine_id);
            r.source = "nats";
            r.metadata["subject"] = slot.subject;
            return r;
        }
    }
    core::CanonicalMachineData r;
    r.source = "nats";
    r.timestamp = message.timestamp;
    r.machine.id = core::machine_id_or_unknown(slot.machine_id);
    r.machine.name = std::move(name);
    r.status.state = core::RunState::running;
    r.quality = message.error ? core::DataQuality::bad : core::DataQuality::good;
    r.metadata["value"] = message.value;
    r.metadata["subject"] = slot.subject;
    if (message.error) r.metadata["error"] = *message.error;
    return r;
}

std::vector<AckedRecord> NatsIngestState::take_records(SteadyTime now, core::Instant wall_now) {
    std::vector<AckedRecord> out;
    std::lock_guard lock(mutex_);
    // The map is ordered by (device index, subject bytes).
    for (auto& [key, slot] : slots_) {
        const auto& device = devices_[key.first];
        if (!slot.queue.empty()) {
            const std::size_t n = slot.queue.size();
            for (auto& message : slot.queue)
                out.push_back(AckedRecord{nats_record(slot, device, message), std::move(message.ack)});
            slot.queue.clear();
            // Has to come before the slot's own total is zeroed, or the shared total would never
            // shrink.
            queued_bytes_ -= slot.queued_bytes;
            slot.queued_bytes = 0;
            weight_refused_ = false;
            const std::string t = core::format_rfc3339_offset(wall_now);
            stats_[key.first].data_points += n;
            stats_[key.first].last_read = t;
            data_points_ += n;
            last_read_ = t;
            room_.notify_all();
            // A slot that delivered entries is not checked for silence in the same read.
            continue;
        }
        // A slot that has never had a message is measured from its creation.
        const bool silent = at_least(slot.last_seen.value_or(slot.created_at), now, kOfflineAfter);
        // Repeats the report once per period while the silence lasts: after a last message at 0 s,
        // reads at 60 and 120 s report it, one at 90 s does not.
        const bool not_reported = !slot.last_offline || at_least(*slot.last_offline, now, kOfflineAfter);
        if (silent && not_reported) {
            slot.last_offline = now;
            std::optional<std::string> name;
            if (device.id != slot.machine_id) name = device.id;
            out.push_back(AckedRecord{core::offline_record("nats", slot.machine_id, std::move(name),
                                                           slot.last_seen ? "No recent data" : "No data received yet"),
                                      std::nullopt});
        }
    }
    return out;
}

// The parts are returned unsettled and the caller decides their outcome. Read counts and times
// stay as they are, since nothing was turned into a record.
std::vector<core::Ack> NatsIngestState::drain() {
    std::vector<core::Ack> out;
    std::lock_guard lock(mutex_);
    for (auto& [key, slot] : slots_) {
        for (auto& m : slot.queue)
            if (m.ack) out.push_back(std::move(*m.ack));
        slot.queue.clear();
        slot.queued_bytes = 0;
    }
    queued_bytes_ = 0;
    weight_refused_ = false;
    room_.notify_all();
    return out;
}

std::size_t NatsIngestState::queued() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts entries, not messages: one message queued for two devices counts twice.
    for (const auto& [key, slot] : slots_) n += slot.queue.size();
    return n;
}

void NatsIngestState::set_consumer_error(int consumer, std::string text) {
    // `consumer` is a mode_index value, 0 or 1, and shifts to kLatestBit or kStreamBit; any other
    // would also index past last_error_.
    attached.fetch_and(static_cast<std::uint8_t>(~(1U << consumer)));
    std::lock_guard lock(mutex_);
    last_error_[static_cast<std::size_t>(consumer)] = std::move(text);
}

void NatsIngestState::mark_attached(int consumer) {
    attached.fetch_or(static_cast<std::uint8_t>(1U << consumer));
    std::lock_guard lock(mutex_);
    last_error_[static_cast<std::size_t>(consumer)].reset();
}

AdapterDescriptor NatsIngestState::descriptor(std::string_view adapter_name) const {
    std::lock_guard lock(mutex_);
    AdapterDescriptor d;
    d.source = "nats";
    d.id = std::string(adapter_name);
    d.last_read = last_read_;
    // With errors on both consumers, the one of `latest` is shown.
    d.last_error = last_error_[0] ? last_error_[0] : last_error_[1];
    d.data_points = data_points_;
    // Each mode in use must be attached: with wanted_ 3 and attached 1 the result is false.
    // Without devices wanted_ is 0 and the source never counts as connected.
    d.connected = wanted_ != 0 && (attached.load() & wanted_) == wanted_;
    return d;
}

std::vector<DeviceDescriptor> NatsIngestState::device_descriptors(SteadyTime now) const {
    std::lock_guard lock(mutex_);
    const bool all_attached = wanted_ != 0 && (attached.load() & wanted_) == wanted_;
    std::vector<DeviceDescriptor> out;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        bool fresh = false;
        // One recently seen subject is enough to make a wildcard device fresh.
        for (auto it = slots_.lower_bound(std::pair{i, std::string()}); it != slots_.end() && it->first.first == i;
             ++it) {
            const auto& seen = it->second.last_seen;
            if (seen && !at_least(*seen, now, kOfflineAfter)) fresh = true;
        }
        DeviceDescriptor d;
        d.source = "nats";
        d.id = devices_[i].id;
        d.last_read = stats_[i].last_read;
        d.data_points = stats_[i].data_points;
        const auto& consumer_error = last_error_[static_cast<std::size_t>(mode_index(devices_[i].mode))];
        // A consumer error comes first, as it explains missing data; a decode error is shown only
        // while the device is fresh.
        if (consumer_error)
            d.last_error = consumer_error;
        else if (fresh)
            d.last_error = stats_[i].last_error;
        else
            d.last_error = "No recent data";
        // Needs the consumers of both modes if both are in use, not just this device's own.
        d.connected = fresh && all_attached;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kelm::sources::nats
