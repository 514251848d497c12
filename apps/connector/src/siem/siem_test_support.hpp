// A clock whose deadlines pass at once and whose sleeps are recorded, and a
// sink that records each batch and answers from a script; the SIEM worker
// and the export's stop run under them without waiting.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "siem/siem_clock.hpp"
#include "siem/siem_sink.hpp"

namespace kelm::siem::test_support {

class FakeClock final : public SiemClock {
public:
    Instant now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::int64_t unix_millis() override {
        std::lock_guard lock(mutex_);
        return 1'700'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Instant{}).count();
    }
    // Recorded; while held, the sleeper waits for `release` before its time
    // passes.
    void sleep_for(std::chrono::milliseconds delay) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(delay);
        ++sleepers_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
        --sleepers_;
        now_ += delay;
    }
    // A deadline with nothing rung passes at once: nothing else will arrive.
    void wait(SiemDoorbell& bell, std::uint32_t seen, std::optional<Instant> deadline) override {
        if (!deadline) return bell.wait(seen, std::nullopt);
        if (auto hook = std::exchange(on_deadline_wait, nullptr)) hook();
        if (bell.value() != seen) return;
        std::lock_guard lock(mutex_);
        if (now_ < *deadline) now_ = *deadline;
    }

    // Runs once, on the waiting thread, at the next wait with a deadline.
    std::function<void()> on_deadline_wait;

    std::chrono::milliseconds since_start() {
        std::lock_guard lock(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Instant{});
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    void wait_for_sleeper() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sleepers_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Instant now_{};
    std::vector<std::chrono::milliseconds> sleeps_;
    bool hold_ = false;
    int sleepers_ = 0;
};

struct SentBatch {
    std::vector<std::string> ids;
    std::chrono::milliseconds at{};
};

// What a ScriptedSink saw; shared with the test after the sink moved away.
struct SinkRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SentBatch> batches;
    std::deque<std::optional<SiemSendError>> answers;  // then success
    std::function<void(std::size_t events_seen)> after_send;
    std::size_t events_seen = 0;

    std::vector<SentBatch> wait_for_batches(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return batches.size() >= n; });
        return batches;
    }
};

class ScriptedSink final : public SiemSink {
public:
    ScriptedSink(std::shared_ptr<SinkRecord> record, FakeClock& clock) : record_(std::move(record)), clock_(clock) {}
    std::optional<SiemSendError> send(std::span<const SiemEventPtr> batch) override {
        std::optional<SiemSendError> answer;
        std::function<void(std::size_t)> after;
        std::size_t seen = 0;
        {
            std::lock_guard lock(record_->mutex);
            SentBatch sent{{}, clock_.since_start()};
            for (const auto& e : batch) sent.ids.push_back(e->id);
            record_->batches.push_back(std::move(sent));
            record_->events_seen += batch.size();
            seen = record_->events_seen;
            if (!record_->answers.empty()) {
                answer = record_->answers.front();
                record_->answers.pop_front();
            }
            after = record_->after_send;
            record_->changed.notify_all();
        }
        if (after) after(seen);
        return answer;
    }

private:
    std::shared_ptr<SinkRecord> record_;
    FakeClock& clock_;
};

}  // namespace kelm::siem::test_support
