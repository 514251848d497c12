// Acknowledgement of one received record as it travels through the flow:
// every part of the record holds one reference, the worst outcome wins, and
// the waiter learns the outcome once the last part is settled. Sources that
// can redeliver (message queues) settle their message from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::core {

// Ordered from best to worst: settling keeps the worst seen.
enum class AckOutcome : std::uint8_t { Done = 0, Failed = 1, Retry = 2 };

std::string_view ack_outcome_as_str(AckOutcome outcome);

// What the waiter receives.
struct AckVerdict {
    AckOutcome outcome = AckOutcome::Done;
    // The first failure text reported by any part.
    std::optional<std::string> error;
    // The record's output, when capture was asked for and a part stored one.
    std::optional<nlohmann::json> output;
};

namespace ack_detail {
struct State;
}

class AckReceiver;

// One outstanding part of a record's acknowledgement. Move-only: copying a
// part would count it twice. A part destroyed without a verdict settles as
// Retry, so a record lost on the way is redelivered rather than dropped.
class Ack {
public:
    // A fresh acknowledgement with one outstanding part, and its waiter.
    static std::pair<Ack, AckReceiver> create();

    Ack(Ack&&) noexcept;
    Ack& operator=(Ack&&) noexcept;
    Ack(const Ack&) = delete;
    Ack& operator=(const Ack&) = delete;
    ~Ack();

    // One more outstanding part of the same record (a fork in the flow).
    Ack add_part() const;
    // Settles this part; the handle is spent afterwards. Settling a spent
    // handle does nothing.
    void settle(AckOutcome outcome);
    // Keeps the text unless a part reported one before.
    void set_error(std::string text) const;
    // Runs `hook` once, with the final outcome, where the last part settles.
    // A hook added after settling runs at once.
    void on_settle(std::function<void(AckOutcome)> hook) const;
    // Asks the flow to store a copy of the record's output here.
    void set_capture(bool capture) const;
    bool wants_output() const;
    void store_output(nlohmann::json output) const;

    // The same for every part of one record's acknowledgement and never
    // reused by another; 0 for a spent handle.
    std::uint64_t record_id() const;

    // False once this part is settled or moved from.
    bool active() const { return state_ != nullptr; }

private:
    explicit Ack(std::shared_ptr<ack_detail::State> state);
    std::shared_ptr<ack_detail::State> state_;
};

// The waiter's side. Dropping it has no effect on the parts.
class AckReceiver {
public:
    AckReceiver(AckReceiver&&) noexcept;
    AckReceiver& operator=(AckReceiver&&) noexcept;
    ~AckReceiver();

    // Waits without a bound of its own until the last part is settled.
    AckVerdict wait();
    // Waits at most `timeout`; none when the record is still in flight.
    std::optional<AckVerdict> wait_for(std::chrono::milliseconds timeout);
    std::optional<AckVerdict> try_get();

private:
    friend class Ack;
    explicit AckReceiver(std::shared_ptr<ack_detail::State> state);
    std::shared_ptr<ack_detail::State> state_;
};

}  // namespace kelm::core
