// The health report: one JSON document of who this connector is, since when
// it runs, its adapters, the process-wide counters, the push queue, two
// data-quality percentages and the clock offset to the report endpoint.
// The health reporter posts it; `GET /api/health/report` answers with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/instant.hpp"

namespace kelm::insight {

struct AdapterStatus {
    std::string id;
    std::string type;
    bool connected = false;
    std::optional<std::string> last_read;  // RFC 3339
    std::optional<std::string> last_error;
    std::uint64_t data_points = 0;
};

struct PushQueueSnapshot {
    std::uint64_t depth = 0;
    std::optional<double> oldest_age_secs;
};

// What the caller hands in; the counters are read here.
struct HealthReportInputs {
    std::string name;
    bool running = false;
    std::vector<AdapterStatus> adapters;
    std::optional<PushQueueSnapshot> push_queue;  // none: the queue is off
};

// The clock offset to the report endpoint (positive: its clock is ahead),
// none until the health reporter has measured it.
std::optional<double> clock_offset_secs();
void set_clock_offset_secs(double seconds);

// Every object in byte order of its keys; `last_error` texts are masked as
// any text about to leave the machine.
nlohmann::json health_report_body(HealthReportInputs inputs, core::Instant now = core::Instant::now());

}  // namespace kelm::insight
