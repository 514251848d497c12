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
        : logger_(module_logger(target)), fanout_(Fanout::of(*logger_)), level_(logger_->level()) {
        fanout_->add(this);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        logger_->set_level(level_);
        fanout_->remove(this);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }

private:
    // One sink per logger, added with its first capture and never removed.
    // A logger's sink list is not safe to change while another thread logs
    // through it, and the threads of the code under test (an acknowledger,
    // a worker) still log while captures come and go: a capture that took
    // its own sink out of the list could leave such a thread calling a sink
    // being destroyed. Captures join and leave the fan-out under its lock.
    struct Fanout : spdlog::sinks::base_sink<std::mutex> {
        std::vector<LogCapture*> captures;

        static std::shared_ptr<Fanout> of(spdlog::logger& logger) {
            static std::mutex installing;
            std::lock_guard lock(installing);
            for (const auto& sink : logger.sinks())
                if (auto fanout = std::dynamic_pointer_cast<Fanout>(sink)) return fanout;
            auto fanout = std::make_shared<Fanout>();
            logger.sinks().push_back(fanout);
            return fanout;
        }
        void add(LogCapture* capture) {
            std::lock_guard lock(mutex_);
            captures.push_back(capture);
        }
        void remove(LogCapture* capture) {
            std::lock_guard lock(mutex_);
            std::erase(captures, capture);
        }
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (captures.empty()) return;
            const auto level = spdlog::level::to_string_view(msg.level);
            const std::string line = std::string(level.data(), level.size()) + ": " +
                                     std::string(msg.payload.data(), msg.payload.size());
            for (LogCapture* capture : captures) {
                std::lock_guard lock(capture->lines_mutex_);
                capture->lines_.push_back(line);
            }
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Fanout> fanout_;
    spdlog::level::level_enum level_;
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kelm::core::test_support
