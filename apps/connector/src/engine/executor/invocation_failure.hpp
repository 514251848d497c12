// Parking a record that could not be handled, shared by the failed step and
// the webhook's watch over an accepted record: the awaited dead-letter write
// and the alert when the full queue refused the letter.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "flow/store/dead_letter_store.hpp"

namespace kelm::pipeline::executor {

// Writes the letter on the store's blocking runner and resumes the caller on
// its own executor with the new id or why there is none. `letters` must live
// until the await ends.
boost::asio::awaitable<store::DeadLetterWriteResult> store_dead_letter(const store::DeadLetterStore& letters,
                                                                       store::NewDeadLetter letter);

// When a refused letter raises the alert: the first refusal at once, later
// ones at most once per `repeat`, the alert counting the refusals held back.
// A full queue refuses every failed record, and one alert each would flood
// the alert channels and hold up the alerts behind them.
class RefusalAlertGate {
public:
    explicit RefusalAlertGate(std::chrono::milliseconds repeat) : repeat_(repeat) {}
    // The refusals the alert due now stands for (this one and those held
    // back since the previous alert); none while alerts are held back.
    std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now);

private:
    std::mutex mu_;
    std::chrono::milliseconds repeat_;
    std::optional<std::chrono::steady_clock::time_point> last_alert_;
    std::uint64_t held_back_ = 0;
};

// As a full sink queue is announced again.
inline constexpr std::chrono::minutes kRefusalAlertRepeat{10};

// Raises the critical "dead_letter_queue_full" alert, through one gate for
// the process; `what` says which record was not parked and what becomes of
// it.
void raise_dead_letter_refused(const store::DeadLetterWriteError& error, std::string_view what);

}  // namespace kelm::pipeline::executor
