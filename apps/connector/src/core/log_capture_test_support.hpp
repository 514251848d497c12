// Shared by tests of every area that pin what a module logs: the lines one
// module target writes while a LogCapture lives, as "level: message".
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "core/module_logger.hpp"

namespace kelm::core::test_support {

class LogCapture {
public:
    explicit LogCapture(const std::string& target)
        : logger_(module_logger(target)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        logger_->set_level(level_);
        std::erase(logger_->sinks(), sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::string(level.data(), level.size()) + ": " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace kelm::core::test_support
