// Line assurance in the running service: the printers' job log makes the
// engine, the active instance's start brings it to life (recovery, the
// scanner reader, the status poll), and the ordered shutdown lets go of the
// scanner.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "printer/drivers/drivers_test_support.hpp"
#include "printer/joblog/job_log.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::printer::drivers::testing::PeerConn;
using kelm::printer::drivers::testing::PeerEmulator;
using kelm::printer::drivers::testing::ZplPrinter;
using kelm::startup::test_support::read_file;

class AssuranceProcess : public kelm::startup::test_support::ServiceProcessTest {};

TEST_F(AssuranceProcess, StartsWithTheActiveInstanceAndStopsWithTheShutdown) {
    // A job the previous run left waiting, its window long closed.
    fs::create_directories(dir / "data");
    // The id the job log gives the old job; the recovery message is later searched for with this
    // number.
    std::int64_t stale = 0;
    {
        // This handle lives only inside the block, so the test has let go of the database before
        // the service starts on the same file.
        auto job_log = kelm::printer::JobLog::open((dir / "data" / "printer_jobs.db").string(), nullptr);
        ASSERT_TRUE(job_log) << job_log.error().chain();
        kelm::printer::JobLogEntry e;
        e.printer_id = "z1";
        e.source = "api";
        e.status = "ok";
        e.code = "OLD-1";
        // `pending` with a deadline far in the past is what recovery has to settle: no scan can
        // still confirm this job in time.
        e.verify_state = "pending";
        e.verify_method = "scan";
        e.verify_deadline = "2020-01-01T00:00:00.000Z";
        stale = (*job_log)->insert(std::move(e)).value();
    }
    ZplPrinter zpl;
    // The emulator gets a reference to `zpl`, so `zpl` is declared first and outlives it; locals
    // are destroyed in reverse order.
    PeerEmulator printer(std::ref(zpl));
    // Declared before the scanner because the handler holds a reference to it, and atomic because
    // the handler sets it while the test body runs on.
    std::atomic<bool> closed_by_service{false};
    PeerEmulator scanner([&](PeerConn& conn) {
        // The byte 3 at the end is the `terminator: 3` of the configuration below. Without it the
        // reader could not tell that the code is complete.
        conn.write(std::string_view("SCAN-1\x03"));
        while (!conn.saw_close) conn.wait_closed();
        // Reached only once the other side has closed, so the flag proves that the service ended
        // the connection and not the emulator.
        closed_by_service = true;
    });
    // The doubled braces leave the single ones of a YAML inline mapping. The two ports fill the
    // placeholders in order, printer first and scanner second.
    start({write_config(fmt::format("printers:\n"
                                    "  - id: z1\n"
                                    "    protocol: zebra\n"
                                    "    transport: {{kind: tcp, host: 127.0.0.1, port: {}}}\n"
                                    "assurance:\n"
                                    "  status_poll_secs: 1\n"
                                    "  scanners:\n"
                                    "    - id: s1\n"
                                    "      printer: z1\n"
                                    "      terminator: 3\n"
                                    "      transport: {{kind: tcp, host: 127.0.0.1, port: {}}}\n",
                                    printer.port(), scanner.port()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // Read once without retrying: the recovery message has to be in the output by the time the
    // service says it is listening.
    const std::string log = read_file(dir / "stdout");
    EXPECT_NE(log.find(fmt::format("assurance: job {} was still pending when the connector stopped", stale)),
              std::string::npos)
        << log;
    // A second handle on the database the running service writes to, so the test sees what was
    // stored and not what a route reports.
    auto job_log = kelm::printer::JobLog::open((dir / "data" / "printer_jobs.db").string(), nullptr);
    ASSERT_TRUE(job_log) << job_log.error().chain();
    const auto scans = [&] { return (*job_log)->list_scans(std::nullopt, 10).value(); };
    // The scan arrives at its own pace after the start. 1200 rounds of 50 ms wait up to 60 s, and
    // the loop ends at the first stored scan.
    for (int i = 0; i < 1200 && scans().empty(); ++i) std::this_thread::sleep_for(50ms);
    // The limit of 10 leaves room for a duplicate to show up, so a size of 1 means the code was
    // stored once.
    ASSERT_EQ(scans().size(), 1u) << read_file(dir / "stdout");
    EXPECT_EQ(scans()[0].code, "SCAN-1");
    EXPECT_EQ(scans()[0].scanner, "s1");

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    // One session over the whole run: the reader kept its connection and did not reconnect between
    // scans.
    EXPECT_EQ(scanner.sessions(1).size(), 1u);
    EXPECT_TRUE(closed_by_service);
    kelm::printer::JobLogQuery pending;
    pending.verify_state = "pending";
    // The old job was the only pending one, so an empty result shows that recovery changed its
    // stored state and did not merely log it.
    EXPECT_TRUE((*job_log)->query(pending, true, 10).value().empty());
}

// Start-up fills what the routes read: the assurance section (the status
// shows its zone) and the pool the scan and the listings run on.
TEST_F(AssuranceProcess, TheRoutesAnswerFromTheRunningEngine) {
    // No scanner is configured here and the status poll is set to 0, so the answers below depend
    // on the requests alone.
    ZplPrinter zpl;
    PeerEmulator printer(std::ref(zpl));
    start({write_config(fmt::format("printers:\n"
                                    "  - id: z1\n"
                                    "    protocol: zebra\n"
                                    "    transport: {{kind: tcp, host: 127.0.0.1, port: {}}}\n"
                                    "assurance:\n"
                                    "  timezone: Europe/Berlin\n"
                                    "  status_poll_secs: 0\n",
                                    printer.port()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const auto body_of = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };

    // Compared as text, which also pins the key order: alphabetical, so a new field has to be
    // added at its sorted place.
    EXPECT_EQ(body_of(get("/api/assurance/status", bearer())),
              R"({"enabled":true,"pending":0,"scanners":[],"shifts":[],"status_poll_secs":0,)"
              R"("timezone":"Europe/Berlin","unverified_incidents":0})");
    // Nothing was printed, so the code matches no waiting job and is `unexpected`, yet the request
    // itself is `ok`. The blanks around the line name are there to be trimmed: ` L1 ` is read back
    // as `L1` below.
    EXPECT_EQ(body_of(request("POST", "/api/assurance/scan", bearer(), R"({"code":"X-1","line":" L1 "})")),
              R"({"ok":true,"result":"unexpected"})");
    const auto scans = nlohmann::json::parse(body_of(get("/api/assurance/scans", bearer())));
    ASSERT_EQ(scans["count"], 1) << scans;
    EXPECT_EQ(scans["scans"][0]["code"], "X-1");
    EXPECT_EQ(scans["scans"][0]["line"], "L1");
    // The scan posted above must also leave an entry in the audit trail under its action name.
    const auto audit = nlohmann::json::parse(body_of(get("/api/audit?action=assurance.scan", bearer())));
    EXPECT_NE(audit.dump().find("assurance.scan"), std::string::npos) << audit;
    // The whole answer is kept, because the file name stands in the headers; only the column check
    // cuts down to the body.
    const auto csv = get("/api/traceability/jobs?format=csv", bearer());
    EXPECT_NE(csv.find("attachment; filename=\"print-jobs.csv\""), std::string::npos) << csv;
    // An empty job log still gives the header row, ended by CR LF, so the export has its columns
    // even without data.
    EXPECT_EQ(body_of(csv), "job_id,time,line,printer,order,batch,lot,product,code,printed,status,detail,"
                            "confirmation,verify,verify_reason,scanned_code,message,fields\r\n");
    // Only the text of an unfilled route is ruled out here; what these routes answer in detail is
    // not checked.
    for (const char* route : {"/api/traceability/lots", "/api/traceability/recall?lot=L", "/api/assurance/board",
                              "/api/assurance/report"})
        EXPECT_EQ(get(route, bearer()).find("not available yet"), std::string::npos) << route;

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

}  // namespace
