// Shared by the engine's tests: an engine over a real job log in a
// temporary directory, recording what it alerts and rejects, and the jobs
// and scans as the job log holds them.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assurance/engine/assurance_engine.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::assurance::testing {

using namespace std::chrono_literals;

// Keeps each reject in the order sent. The mutex lets a test read while another thread sends.
class RecordingRejects final : public RejectSink {
public:
    struct Sent {
        std::string key;
        nlohmann::json record;
    };
    void send(std::string route_key, nlohmann::json record) override {
        std::lock_guard lock(mu_);
        sent_.push_back({std::move(route_key), std::move(record)});
    }
    // Returns a copy, so the caller can inspect it without the lock.
    std::vector<Sent> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
};

// A job as a scan-verified printer's dispatch leaves it in the log.
struct JobSpec {
    std::string printer = "P";
    std::optional<std::string> line;
    std::optional<std::string> scanner;
    std::string code = "A";
    // From the bench's start instant.
    std::chrono::milliseconds deadline = 60s;
    TraceContext context;
};

// Stands in for the printer registry: it writes pending jobs itself and hands their verifications
// to the engine. Tests pass the time to the engine as an argument, so a window can close without
// sleeping.
class EngineBench {
public:
    // The log is opened in the body, once the temporary directory exists. The alert callback
    // captures this bench, so the bench must outlive every use of the engine handle.
    explicit EngineBench(AssuranceConfig settings = {}) {
        job_log = printer::JobLog::open((dir / "printer_jobs.db").string(), nullptr).value();
        engine = std::make_shared<AssuranceEngine>(std::move(settings), job_log, [this](core::Alert a) {
            std::lock_guard lock(alerts_mu);
            alerts.push_back(std::move(a));
        });
    }

    // Writes the job as pending and returns its verification, unregistered.
    PendingVerification job(const JobSpec& spec) {
        printer::JobLogEntry e;
        e.printer_id = spec.printer;
        e.source = "api";
        e.status = "ok";
        e.line = spec.line;
        e.code = spec.code;
        e.verify_state = "pending";
        e.verify_method = "scan";
        // The row id ties the verification to its log row, and is remembered with the code so that
        // `scans` can print a readable name.
        const auto id = job_log->insert(std::move(e)).value();
        codes[id] = spec.code;
        // Deadlines count from `t0`, not from the call: with the default 60s, a job written later
        // in the test still ends at t0 + 60s.
        return PendingVerification{spec.printer, spec.code,  spec.context,        spec.line,
                                   spec.scanner, t0 + spec.deadline, id};
    }
    // Returns a copy of what was registered, so the test can look up the verdict by its id.
    PendingVerification expect(const JobSpec& spec, Clock::time_point now) {
        auto p = job(spec);
        engine->expect_scan(p, now);
        return p;
    }

    // "state/reason/scanned" of the job.
    std::string verdict(std::int64_t id) const {
        // Looks through at most 1000 rows for the id. Absent values print as a dash, so a job
        // failed by the wrong code ZZ reads "unverified/mismatch/ZZ" and an untouched one
        // "pending/-/-".
        printer::JobLogQuery q;
        const auto jobs = job_log->query(q, true, 1000).value();
        for (const auto& j : jobs)
            if (j.id == id)
                return j.verify_state + "/" + j.verify_reason.value_or("-") + "/" + j.scanned_code.value_or("-");
        return "no such job";
    }

    // "result:code:job code" per scans row, oldest first.
    std::vector<std::string> scans() const {
        auto rows = job_log->list_scans(std::nullopt, 1000).value();
        // The log lists the newest scan first; tests state their expectations in the order
        // scanned.
        std::ranges::reverse(rows);
        std::vector<std::string> out;
        for (const auto& r : rows) {
            std::string job = "-";
            // A scan tied to no job prints a dash, and a job this bench did not write prints its
            // bare id.
            if (r.job_id) job = codes.contains(*r.job_id) ? codes.at(*r.job_id) : std::to_string(*r.job_id);
            out.push_back(r.result + ":" + r.code + ":" + job);
        }
        return out;
    }

    std::vector<core::Alert> raised() const {
        std::lock_guard lock(alerts_mu);
        return alerts;
    }

    // Declared first and so destroyed last, after the bench has let go of its log and engine
    // handles.
    secrets::testing::TempDir dir;
    printer::JobLogRef job_log;
    std::shared_ptr<AssuranceEngine> engine;
    Clock::time_point t0 = Clock::now();
    std::map<std::int64_t, std::string> codes;
    mutable std::mutex alerts_mu;
    std::vector<core::Alert> alerts;
};

inline ScanBody scan(std::string code, std::optional<std::string> printer = std::nullopt,
                     std::optional<std::string> line = std::nullopt, std::optional<std::string> scanner = std::nullopt) {
    return ScanBody{std::move(code), std::move(printer), std::move(line), std::move(scanner)};
}

}  // namespace kelm::assurance::testing
