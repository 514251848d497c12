// Shared settle state of an acknowledgement: a counter of outstanding parts,
// the worst outcome, the first error, hooks and the waiter's wake-up.
#include "core/ack.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kelm::core {

std::string_view ack_outcome_as_str(AckOutcome outcome) {
    switch (outcome) {
        case AckOutcome::Done: return "done";
        case AckOutcome::Failed: return "failed";
        case AckOutcome::Retry: return "retry";
    }
    // Reached only for a value outside the enumerators, which then reads as the worst outcome.
    return "retry";
}

namespace ack_detail {

// Owned jointly by the parts and the receiver. The mutex guards everything except id, which is set
// before the first handle exists and does not change afterwards.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Starts at 1 for the part that create() hands out.
    std::size_t outstanding = 1;
    AckOutcome worst = AckOutcome::Done;
    std::optional<std::string> error;
    bool capture = false;
    std::optional<nlohmann::json> output;
    std::vector<std::function<void(AckOutcome)>> hooks;
    bool settled = false;
    std::uint64_t id = 0;
};

}  // namespace ack_detail

Ack::Ack(std::shared_ptr<ack_detail::State> state) : state_(std::move(state)) {}
Ack::Ack(Ack&&) noexcept = default;
// A part still held here is settled before it is overwritten; otherwise the count could never
// reach zero and wait() would block forever. Self-assignment must change nothing, or it would
// settle a live part.
Ack& Ack::operator=(Ack&& other) noexcept {
    if (this != &other) {
        if (state_) settle(AckOutcome::Retry);
        state_ = std::move(other.state_);
    }
    return *this;
}
Ack::~Ack() {
    if (state_) settle(AckOutcome::Retry);
}

std::pair<Ack, AckReceiver> Ack::create() {
    static std::atomic<std::uint64_t> last_id{0};
    auto state = std::make_shared<ack_detail::State>();
    // fetch_add returns the old value, so the first id is 1 and 0 stays free for spent handles.
    // Relaxed order is enough because only uniqueness matters.
    state->id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
    return {Ack(state), AckReceiver(state)};
}

std::uint64_t Ack::record_id() const {
    return state_ ? state_->id : 0;
}

Ack Ack::add_part() const {
    if (!state_) return Ack(nullptr);
    std::lock_guard lock(state_->mu);
    // A part added after the record settled cannot change the verdict the
    // waiter already has; it is born spent.
    if (state_->settled) return Ack(nullptr);
    ++state_->outstanding;
    return Ack(state_);
}

void Ack::settle(AckOutcome outcome) {
    if (!state_) return;
    // Emptying the handle first keeps a part from being counted twice, and the local pointer keeps
    // the state alive until the hooks have run.
    auto state = std::move(state_);
    std::vector<std::function<void(AckOutcome)>> hooks;
    AckOutcome final_outcome;
    {
        std::lock_guard lock(state->mu);
        // Relies on the numeric order of the enumerators: Failed (1) followed by Done (0) stays
        // Failed.
        if (outcome > state->worst) state->worst = outcome;
        if (--state->outstanding > 0) return;
        state->settled = true;
        final_outcome = state->worst;
        // Hooks are taken out under the lock but run after it is released, so a hook may query the
        // same state without deadlock.
        hooks.swap(state->hooks);
    }
    // Waiters are woken before the hooks run, so wait() can return while a hook is still running.
    state->cv.notify_all();
    for (auto& hook : hooks) hook(final_outcome);
}

void Ack::set_error(std::string text) const {
    if (!state_) return;
    // The text has to be set before this handle settles, because a spent handle drops it.
    std::lock_guard lock(state_->mu);
    if (!state_->error) state_->error = std::move(text);
}

void Ack::on_settle(std::function<void(AckOutcome)> hook) const {
    if (!state_ || !hook) return;
    std::unique_lock lock(state_->mu);
    if (state_->settled) {
        const AckOutcome outcome = state_->worst;
        // Released first for the same reason as in settle(): the hook may lock the state again.
        lock.unlock();
        hook(outcome);
        return;
    }
    state_->hooks.push_back(std::move(hook));
}

void Ack::set_capture(bool capture) const {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->capture = capture;
}

bool Ack::wants_output() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->capture;
}

void Ack::store_output(nlohmann::json output) const {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    // Output is discarded unless capture was switched on earlier; a later store replaces the
    // former one.
    if (state_->capture) state_->output = std::move(output);
}

AckReceiver::AckReceiver(std::shared_ptr<ack_detail::State> state) : state_(std::move(state)) {}
AckReceiver::AckReceiver(AckReceiver&&) noexcept = default;
AckReceiver& AckReceiver::operator=(AckReceiver&&) noexcept = default;
AckReceiver::~AckReceiver() = default;

namespace {
// The caller must hold the mutex. The fields are copied, not moved, so asking again gives the same
// verdict.
AckVerdict verdict_of(ack_detail::State& s) {
    return AckVerdict{s.worst, s.error, s.output};
}
}  // namespace

AckVerdict AckReceiver::wait() {
    std::unique_lock lock(state_->mu);
    // The predicate is tested before sleeping, so a settle that came first is not missed, and
    // spurious wake-ups go back to waiting.
    state_->cv.wait(lock, [&] { return state_->settled; });
    return verdict_of(*state_);
}

std::optional<AckVerdict> AckReceiver::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    // The predicate is tested once more at the timeout, so a record settled by then still yields
    // its verdict.
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->settled; })) return std::nullopt;
    return verdict_of(*state_);
}

std::optional<AckVerdict> AckReceiver::try_get() {
    std::lock_guard lock(state_->mu);
    if (!state_->settled) return std::nullopt;
    return verdict_of(*state_);
}

}  // namespace kelm::core
