/*
 * Turns spdlog records into events of the logs stream. A record's level becomes a syslog severity,
 * which is compared with the threshold; what passes is redacted, packed with its target and source
 * position, and handed on. The two functions of a `SiemLogHook` are independent, and one left
 * empty falls back to the process-wide threshold or emitter. The refusals come first, so a
 * rejected record costs neither JSON nor redaction.
 */
#include "siem/siem_log_sink.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "privacy/masking.hpp"
#include "siem/siem_export.hpp"

namespace kelm::siem {
namespace {

// Syslog severities; 0 for what is never exported.
std::uint8_t severity_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return 7;
        case spdlog::level::info: return 6;
        case spdlog::level::warn: return 4;
        case spdlog::level::err: return 3;
        case spdlog::level::critical: return 2;
        default: return 0;
    }
}

// No lock: emitting never waits and holds no state of the sink.
class SiemLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit SiemLogSink(SiemLogHook hook) : hook_(std::move(hook)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::uint8_t threshold = hook_.threshold ? hook_.threshold() : siem_log_threshold();
        if (threshold == 0) return;
        const std::uint8_t severity = severity_of(msg.level);
        // A lower number is more severe: threshold 4 passes err (3) and warn (4) and stops info
        // (6).
        if (severity == 0 || severity > threshold) return;
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (target.starts_with("kelm_loom::siem")) return;
        nlohmann::json data{{"target", target}};
        // spdlog leaves the file name null when the call gave no source location; both keys are
        // then absent.
        if (msg.source.filename != nullptr) {
            data["file"] = msg.source.filename;
            data["line"] = msg.source.line;
        }
        // Lines from every module carry hosts, URLs and error texts.
        std::string message = privacy::redact_text(std::string(msg.payload.data(), msg.payload.size()));
        auto event = SiemEvent::create(SiemStream::logs, severity, std::move(message), std::move(data));
        if (hook_.emit) {
            hook_.emit(std::move(event));
        } else {
            emit_siem_event(std::move(event));
        }
    }
    // Nothing is buffered here, so there is nothing to flush.
    void flush_() override {}

private:
    SiemLogHook hook_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_siem_log_sink(SiemLogHook hook) {
    return std::make_shared<SiemLogSink>(std::move(hook));
}

}  // namespace kelm::siem
