// Test helpers for the telemetry store, history writer, retention and
// backfill tests: records and rows at chosen times, a second connection to
// look at data.db from outside, and a capture of one logger's lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"
#include "core/module_logger.hpp"
#include "db/connection.hpp"
#include "db/db_test_support.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::telemetry::testing {

inline core::CanonicalMachineData record_at(const std::string& device, std::int64_t ts_ms,
                                            core::RunState state = core::RunState::running) {
    core::CanonicalMachineData r;
    r.machine.id = device;
    r.source = "test";
    r.status.state = state;
    r.timestamp = core::Instant::from_unix_millis(ts_ms);
    return r;
}

// A plain row holding the record's JSON.
inline TelemetryRow row_at(const std::string& device, std::int64_t ts_ms) {
    auto r = record_at(device, ts_ms);
    return TelemetryRow{device, "test", "", "\"running\"", core::encode_record_json(r).value(), ts_ms};
}

// A plain row with an arbitrary payload.
inline TelemetryRow raw_row(const std::string& device, std::int64_t ts_ms, std::string data_json) {
    return TelemetryRow{device, "test", "", "\"running\"", std::move(data_json), ts_ms};
}

// An independent connection to a database file.
class SideDb : public db::testing::SideDb {
public:
    using db::testing::SideDb::SideDb;
    std::int64_t count(const std::string& table = "telemetry") { return number("SELECT COUNT(*) FROM " + table); }
};

// Collects the lines one named logger writes while it lives.
class LogCapture {
public:
    explicit LogCapture(const std::string& logger)
        : logger_(core::module_logger(logger)), sink_(std::make_shared<Sink>()) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "level: message" lines in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mu);
        return sink_->lines;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex mu;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(mu);
            lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                        spdlog::level::to_string_view(msg.level).size()) +
                            ": " + std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kelm::telemetry::testing
