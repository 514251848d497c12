// Small adapters and a recording flow engine for the runtime's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "sources/source_adapter.hpp"
#include "sources/runtime/pipeline_executor.hpp"

namespace kelm::connector::testing_support {

// Scripted adapter: each poll either returns one record, fails, throws, or
// blocks until released.
class ScriptedAdapter : public sources::SourceAdapter {
public:
    // `mixed_quality`: a record of good quality and one of bad.
    enum class Mode { record, mixed_quality, error, throws, block };

    explicit ScriptedAdapter(std::string name, std::optional<std::string> schedule = std::nullopt)
        : name_(std::move(name)), schedule_(std::move(schedule)) {}

    void set_mode(Mode m) {
        std::lock_guard lock(mu_);
        mode_ = m;
    }
    // Told under the lock: a read it frees may end the adapter's last
    // holder, which destroys it once the lock is let go.
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    int polls() const {
        std::lock_guard lock(mu_);
        return polls_;
    }

    std::string name() const override { return name_; }
    Result<void> start() override { return {}; }
    Result<void> stop() override {
        *stops += 1;
        release();
        return {};
    }
    // Stops so far; outlives the adapter.
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    Result<sources::Records> poll() override {
        std::unique_lock lock(mu_);
        ++polls_;
        switch (mode_) {
            case Mode::error: return fail("device unreachable");
            case Mode::throws: throw std::runtime_error("index out of range");
            case Mode::block: cv_.wait(lock, [&] { return released_; }); break;
            case Mode::record:
            case Mode::mixed_quality: break;
        }
        core::CanonicalMachineData r;
        r.source = "fake";
        r.machine.id = name_;
        if (mode_ != Mode::mixed_quality) return sources::Records{r};
        core::CanonicalMachineData bad = r;
        r.quality = core::DataQuality::good;
        bad.quality = core::DataQuality::bad;
        return sources::Records{r, bad};
    }
    sources::AdapterDescriptor descriptor() const override {
        return sources::AdapterStatus{"fake", name_, true, std::nullopt, std::nullopt, 0};
    }
    std::vector<sources::DeviceDescriptor> device_descriptors() const override {
        return {sources::AdapterStatus{"fake", name_ + "-dev", true, std::nullopt, std::nullopt, 0}};
    }
    std::optional<std::string> schedule() const override { return schedule_; }

private:
    std::string name_;
    std::optional<std::string> schedule_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Mode mode_ = Mode::record;
    bool released_ = false;
    int polls_ = 0;
};

class RecordingExecutor : public PipelineExecutor {
public:
    Result<void> dispatch_connector_record(core::CanonicalMachineData record, std::optional<core::Ack>,
                                           std::optional<std::chrono::milliseconds> = std::nullopt) override {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        --waiting_;
        if (refusal_) return fail(*refusal_);
        records_.push_back(std::move(record));
        return {};
    }
    // Makes the next dispatches fail with `text`, as a dropped record does.
    void refuse(std::string text) {
        std::lock_guard lock(mu_);
        refusal_ = std::move(text);
    }
    // Blocks (in real time, at most `limit`) until `n` dispatches wait.
    bool wait_for_waiting(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
    }
    // Makes the next dispatches wait, as a full flow does.
    void hold(bool on) {
        {
            std::lock_guard lock(mu_);
            held_ = on;
        }
        cv_.notify_all();
    }
    std::vector<core::CanonicalMachineData> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    std::optional<std::string> refusal_;
    std::size_t waiting_ = 0;
    std::vector<core::CanonicalMachineData> records_;
};

}  // namespace kelm::connector::testing_support
