// The narrow face of line assurance that job dispatch and the verify node
// use: whether it is on, the hand-off of each finished job, the expiry of
// scan windows and the matching of a scan. The engine above the registry
// (assurance/engine) implements it; the registry cannot see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "printer/joblog/job_log.hpp"
#include "printer/printer_settings.hpp"

namespace kelm::printer {

// The verification decision recorded with each job.
struct VerifyPlan {
    std::string state = "none";  // none, pending, verified, unverified
    std::optional<std::string> reason, method, deadline, verify_at;
    // The monotonic end of the scan window, for a pending job.
    std::optional<std::chrono::steady_clock::time_point> deadline_at;
};

// One finished job as line assurance receives it.
struct JobResult {
    std::optional<std::int64_t> log_id;
    std::string printer_id;
    std::optional<std::string> line;
    std::optional<VerifyOptions> verify;
    bool ok = false;
    std::string confirmation;
    std::optional<std::string> failure_kind;
    std::string detail;
    std::vector<std::string> mask;
    std::optional<std::string> order, batch, lot, product, code;
    VerifyPlan plan;
};

struct ScanInput {
    std::string code;
    std::optional<std::string> printer_id, line, scanner;
};

struct ScanVerified {
    std::int64_t job_id = 0;
    std::string printer_id;
};
struct ScanMismatch {
    std::int64_t job_id = 0;
    std::string printer_id;
    std::string expected;
};
struct ScanUnexpected {};
using ScanOutcome = std::variant<ScanVerified, ScanMismatch, ScanUnexpected>;

class LineAssurance {
public:
    virtual ~LineAssurance() = default;
    virtual bool enabled() const = 0;
    // Blocking: may touch the job log.
    virtual void take_job_result(JobResult result) = 0;
    // Ends the scan windows that have closed; how many it ended.
    virtual std::size_t expire_overdue() = 0;
    // At the current monotonic instant.
    virtual ScanOutcome on_scan(const ScanInput& scan) = 0;
};

}  // namespace kelm::printer
