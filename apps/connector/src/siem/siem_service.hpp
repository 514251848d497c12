// Putting the SIEM export together: building each sink, starting one worker
// per sink, filling the process-wide slot and switches, the bounded stop at
// shutdown, the status answer and the test delivery to fresh sinks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "siem/siem_clock.hpp"
#include "siem/siem_export.hpp"
#include "siem/siem_sink.hpp"

namespace kelm::siem {

using SiemSinkBuild = std::variant<std::unique_ptr<SiemSink>, std::string>;
// Syslog, or one of the HTTP bulk kinds; the error names no sink.
SiemSinkBuild build_siem_sink(const SiemSinkConfig& settings, const std::string& host);
using SiemSinkBuilder = std::function<SiemSinkBuild(const SiemSinkConfig&, const std::string&)>;

// Checks the section, builds every sink and starts its worker; the exporter
// is not installed yet. On a failure nothing keeps running and the text is
// what "SIEM export not started: " is followed by.
std::variant<std::unique_ptr<SiemExporter>, std::string> launch_siem_export(
    const SiemConfig& config, std::string host, const SiemSinkBuilder& builder = build_siem_sink,
    SiemClock* clock = nullptr);

// Fills the slot and sets the producer switches; "SIEM export already
// started" when the slot was filled before.
std::optional<std::string> activate_siem_export(std::unique_ptr<SiemExporter> exporter);

// Lets the workers drain and send, waiting at most `limit` for them; false
// when one was still busy then and runs on, detached.
bool stop_siem_export(SiemExporter& exporter, SiemClock& clock,
                      std::chrono::milliseconds limit = std::chrono::seconds(3));
// The installed exporter's stop; true at once when the slot is empty.
bool stop_siem_export();

// {"enabled": false, "sinks": []} without an exporter.
nlohmann::json siem_status(const SiemExporter* exporter);

inline constexpr std::string_view kSiemNotEnabled = "SIEM export is not enabled (insight.siem)";
using SiemTestResults = std::vector<std::pair<std::string, std::optional<std::string>>>;
// One test event through a fresh sink per configured entry, in order.
std::variant<SiemTestResults, std::string> siem_send_test(const SiemExporter* exporter,
                                                          const SiemSinkBuilder& builder = build_siem_sink);
// The reply of the test route: {ok, results}, a "config" result when off.
nlohmann::json siem_test_reply(const std::variant<SiemTestResults, std::string>& outcome);

}  // namespace kelm::siem
