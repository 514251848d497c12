// The printers API over the real server and the real zebra driver, against
// ZPL printer emulators on loopback: every status a printer failure maps to,
// the confirmed job that outlasts the plain deadline, the views, the job
// log, the edits with the run-time printers file, and the import that
// applies all or nothing.
#include "api/routes/printers.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::api::testing {
namespace {

using nlohmann::json;
using printer::drivers::testing::Hs;
using printer::drivers::testing::PeerConn;
using printer::drivers::testing::PeerEmulator;
using printer::drivers::testing::ZplPrinter;

// A loopback port nothing listens on.
std::uint16_t closed_port() {
    // Port 0 lets the system pick a free port, and the acceptor that held it closes when the
    // function returns. The number is read before that, so a later connect to it finds no
    // listener.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// A file that can't be opened reads as an empty string, not as an error, so a search for an absent
// id also succeeds when there is no file at all.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The fixture owns the printer bench and adds it to the HTTP server of its base class. A test
// calls `start_printers` first and then sends requests. `call_json` leaves its response in
// `last_`, so the status is checked after the parsed body has been returned.
class PrintersOverHttp : public EngineOverHttp {
protected:
    // The bench is built before the server starts, so the registry is there when the first request
    // arrives. A test that calls `serve` alone gets a server without printers.
    void start_printers(const std::vector<printer::PrinterConfig>& configured, bool with_job_log = true) {
        bench_ = std::make_unique<PrinterBench>(configured, with_job_log);
        serve(std::make_shared<BenchSlots>());
    }
    // Teardown reverses `start_printers`: the base goes first and the bench last, because the
    // routes served by the base reach into the registry that the bench holds.
    void TearDown() override {
        EngineOverHttp::TearDown();
        bench_.reset();
    }

    // Parsing runs with exceptions off, so a reply that isn't JSON comes back as a discarded value
    // instead of ending the test. The raw text and the status stay in `last_` until the next
    // `call_json`. Since it writes that shared field, it must not be called from a second thread.
    json call_json(bhttp::verb verb, const std::string& target, const std::string& body = {}) {
        last_ = call(verb, target, body);
        return json::parse(last_.body(), nullptr, false);
    }
    // A call whose body is sent with `content_type`, or without the header.
    bhttp::response<bhttp::string_body> send(const std::string& target, std::string body,
                                             std::optional<std::string> content_type) {
        // Each call opens its own connection and returns the response directly. It leaves `last_`
        // alone, so a check on `last_` after `send` still sees the previous `call_json`.
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
        req.set(bhttp::field::host, host_);
        req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
        if (content_type) req.set(bhttp::field::content_type, *content_type);
        req.body() = std::move(body);
        // This derives Content-Length from the body, so it has to come after the body is set.
        req.prepare_payload();
        bhttp::write(s, req);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        return res;
    }
    // The smallest definition the tests import or put: id, transport and protocol. Leaving out
    // `transport` or `id` is what produces the missing field errors below.
    json printer_def(const std::string& id, std::uint16_t port = 9100) {
        return json{
            {"id", id}, {"transport", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}}, {"protocol", "zebra"}};
    }

    // Null until `start_printers` runs, so a test may use it only after that call.
    std::unique_ptr<PrinterBench> bench_;
    bhttp::response<bhttp::string_body> last_;
};

// Here `serve` runs without a bench, so no registry is running and the services must answer by
// themselves.
TEST_F(PrintersOverHttp, EveryRouteAnswers503WithoutPrinters) {
    serve(std::make_shared<BenchSlots>());
    const std::vector<std::pair<bhttp::verb, std::string>> routes = {
        {bhttp::verb::get, "/api/printers"},         {bhttp::verb::get, "/api/printers/lines"},
        {bhttp::verb::get, "/api/printers/jobs"},    {bhttp::verb::get, "/api/printers/p1"},
        {bhttp::verb::delete_, "/api/printers/p1"},  {bhttp::verb::post, "/api/printers/p1/status"},
        {bhttp::verb::post, "/api/printers/import"},
    };
    for (const auto& [verb, target] : routes) {
        SCOPED_TRACE(target);
        // The import route gets a list that parses but names no printer. Expecting 503 pins that
        // the absent registry is reported ahead of any complaint about the list.
        const auto body = call_json(verb, target, verb == bhttp::verb::post ? "[]" : "");
        EXPECT_EQ(last_.result_int(), 503u) << last_.body();
        EXPECT_EQ(body, (json{{"ok", false}, {"error", "printer registry is not running"}}));
    }
}

// Each printer failure kind through the real driver and link, on the status
// and the job route alike.
TEST_F(PrintersOverHttp, PrinterFailuresMapToTheirStatus) {
    // `std::ref` makes the emulator work on this very object, so the jobs it records can be read
    // here. The state is declared before its emulator because locals are destroyed in reverse
    // order, and the emulator must go first.
    ZplPrinter ready;
    PeerEmulator ready_peer(std::ref(ready));
    ZplPrinter open_head;
    // A status with the head up makes the precheck refuse the job, which is the "rejected" kind.
    open_head.statuses = {Hs{.head_up = true}.text()};
    PeerEmulator open_peer(std::ref(open_head));
    // Takes the bytes and never answers.
    PeerEmulator silent_peer([](PeerConn& c) { c.wait_closed(); });
    // "off" points at the port of the working emulator, so its 404 can come only from `enabled`
    // being false and not from a dead link.
    start_printers({zebra_printer("ready", ready_peer.port()), zebra_printer("open", open_peer.port()),
                    zebra_printer("silent", silent_peer.port()), zebra_printer("gone", closed_port()),
                    zebra_printer("off", ready_peer.port(), {{"enabled", false}})});

    // An empty `error` skips the comparison of the text; the timeout and transport cases check
    // just the status code and the kind word.
    struct Case {
        std::string target;
        std::string body;
        unsigned status;
        std::string word;
        std::string error;
    };
    const std::string job = R"({"message":"SHIPLBL","fields":{"1":"SO-1001"}})";
    // The two invalid jobs go to the printer that works, so the 422 is due to the job itself. They
    // also must leave no trace there: the job list checked further down holds one entry.
    const std::vector<Case> cases = {
        {"/api/printers/open/jobs", job, 502, "rejected", "printer not ready: print head is open"},
        {"/api/printers/silent/jobs", job, 504, "timeout", ""},
        {"/api/printers/silent/status", "", 504, "timeout", ""},
        {"/api/printers/gone/jobs", job, 502, "transport", ""},
        {"/api/printers/gone/status", "", 502, "transport", ""},
        {"/api/printers/ready/jobs", R"({"message":"SHIPLBL","counter":"12a"})", 422, "invalid",
         R"(counter must be "reset" or digits, got "12a")"},
        {"/api/printers/ready/jobs", "{}", 422, "invalid", "job has no message, fields or counter"},
        {"/api/printers/off/jobs", job, 404, "unavailable", "printer 'off' is disabled"},
        {"/api/printers/off/status", "", 404, "unavailable", "printer 'off' is disabled"},
        {"/api/printers/nope/jobs", job, 404, "unavailable", "no printer 'nope'"},
        {"/api/printers/nope/status", "", 404, "unavailable", "no printer 'nope'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto body = call_json(bhttp::verb::post, c.target, c.body);
        EXPECT_EQ(last_.result_int(), c.status) << last_.body();
        EXPECT_EQ(body["ok"], false);
        EXPECT_EQ(body["status"], c.word);
        // The id sits between the 14 characters of "/api/printers/" and the last slash. For
        // "/api/printers/open/jobs" that slash is at 18, so 18 - 14 = 4 characters are taken from
        // 14, giving "open".
        EXPECT_EQ(body["printer"], c.target.substr(14, c.target.rfind('/') - 14));
        if (!c.error.empty()) {
            EXPECT_EQ(body["error"], c.error);
        }
    }

    const auto done = call_json(bhttp::verb::post, "/api/printers/ready/jobs", job);
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["result"]["printer_id"], "ready");
    EXPECT_EQ(done["result"]["confirmation"], "sent");
    EXPECT_EQ(done["result"]["verify"], "none");
    EXPECT_TRUE(done["result"]["log_id"].is_number_integer());
    // The 46 bytes are the exact length of the ZPL string compared below, from ^XA to ^XZ.
    // Changing the message name, the field value or the quantity in `job` changes this count too.
    EXPECT_EQ(done["result"]["steps"],
              (json{"~HS: ready", "recall E:SHIPLBL.ZPL, 1 fields, quantity 1: sent 46 bytes"}));
    // "sent" answers once the bytes are written, before the printer has
    // read them.
    EXPECT_TRUE(ready.wait_for_jobs(1));
    {
        // The emulator fills `jobs` while it serves, so reading it needs the mutex. The inner
        // block gives the mutex back before the next request goes to the same emulator.
        std::lock_guard lock(ready.mutex);
        EXPECT_EQ(ready.jobs, (std::vector<std::string>{"^XA^XFE:SHIPLBL.ZPL^FS^FN1^FDSO-1001^FS^PQ1^XZ"}));
    }
    const auto status = call_json(bhttp::verb::post, "/api/printers/ready/status");
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["printer"], "ready");
    EXPECT_EQ(status["status"]["state"], "ready");
    EXPECT_EQ(status["status"]["protocol"], "zebra");

    // A job body the JSON reader refuses never reaches the printer.
    call_json(bhttp::verb::post, "/api/printers/ready/jobs", R"({"fields":{"1":5}})");
    // The field value 5 is a number where the body type holds strings. This 422 comes from reading
    // the body, so it is plain text and has no "status" word, unlike the "invalid" 422 of a job
    // that was read but refused.
    EXPECT_EQ(last_.result_int(), 422u) << last_.body();
    EXPECT_TRUE(last_.body().starts_with("Failed to deserialize the JSON body")) << last_.body();
}

// 8 x 200 + 2 x 200 + 2000 = 4000 ms would end the wait while the labels
// are still printing; the confirmation's own limit is added to it.
TEST_F(PrintersOverHttp, ConfirmedZebraJobFinishesWithinTheExtendedDeadline) {
    ZplPrinter printer;
    // The emulator's answers are scripted in order: ready for the precheck, then 18 replies with 3
    // labels still waiting, then an empty queue. With a poll each 250 ms the waiting takes about
    // 18 x 250 = 4500 ms, which is past the base deadline of 4000 ms but well inside the
    // confirmation limit of 15000 ms.
    printer.statuses = {Hs{}.text()};
    for (int i = 0; i < 18; ++i) printer.statuses.push_back(Hs{.labels = 3}.text());
    printer.statuses.push_back(Hs{}.text());
    PeerEmulator peer(std::ref(printer));
    start_printers({zebra_printer("z", peer.port(),
                                  {{"timeout_ms", 200},
                                   {"connect_timeout_ms", 200},
                                   {"confirm", true},
                                   {"confirm_timeout_ms", 15000},
                                   {"confirm_poll_ms", 250}})});
    // Pins the base deadline that the duration check below relies on. If the formula or the
    // timeouts change, this fails first, and the 18 scripted replies must be sized again.
    ASSERT_EQ(printer::base_deadline_ms(bench_->registry->lookup("z").value()->config), 4000u);

    const auto done = call_json(bhttp::verb::post, "/api/printers/z/jobs", R"({"message":"LBL","fields":{"1":"A"}})");
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    EXPECT_EQ(done["result"]["confirmation"], "printed");
    EXPECT_EQ(done["result"]["steps"].back(), "print confirmed: 0 labels remaining");
    // Proves that the job really ran past the base deadline; without it a quick confirmation would
    // pass the test and show nothing.
    EXPECT_GT(done["result"]["duration_ms"].get<std::uint64_t>(), 4000u);
    std::lock_guard lock(printer.mutex);
    // The confirmation asks for the status many times but must send the label once.
    EXPECT_EQ(printer.jobs.size(), 1u);
}

TEST_F(PrintersOverHttp, ViewsListsAndLines) {
    // The printers are configured out of order so that the sorted list below means something. One
    // of them is called "jobs" to collide with the literal route.
    start_printers({zebra_printer("b", 9100), zebra_printer("a", 9100, {{"line", "L1"}, {"name", "Case packer"}}),
                    zebra_printer("c", 9100, {{"line", "L1"}, {"enabled", false}}),
                    zebra_printer("d", 9100, {{"line", "L0"}}), zebra_printer("jobs", 9100, {{"line", "L0"}})});

    const auto list = call_json(bhttp::verb::get, "/api/printers");
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    std::vector<std::string> ids;
    for (const auto& p : list["printers"]) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "jobs"}));

    const auto a = call_json(bhttp::verb::get, "/api/printers/a");
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    // The whole object is compared, so a key added to or dropped from the view fails here. It also
    // pins the defaults, such as `confirm_poll_ms` 500 for a printer that doesn't set it.
    // `connected` is false because nothing has talked to this printer yet.
    EXPECT_EQ(a, (json{{"id", "a"},
                       {"name", "Case packer"},
                       {"line", "L1"},
                       {"enabled", true},
                       {"transport", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", 9100}}},
                       {"protocol", "zebra"},
                       {"drive", "E:"},
                       {"precheck", true},
                       {"confirm", false},
                       {"confirm_timeout_ms", 30000},
                       {"confirm_poll_ms", 500},
                       {"timeout_ms", 400},
                       {"connect_timeout_ms", 400},
                       {"origin", "config"},
                       {"connected", false},
                       {"confirms", "sent"},
                       {"jobs_ok", 0},
                       {"jobs_failed", 0},
                       {"last_job", nullptr}}));

    // Ids compare byte by byte.
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/A"), (json{{"ok", false}, {"error", "no printer 'A'"}}));
    // A view of an unknown printer answers with just `ok` and `error`; the "printer" and "status"
    // keys belong to the replies of the job and status routes.
    EXPECT_EQ(last_.result_int(), 404u);

    // The literal routes win over a printer of that id; lines come in name
    // order, a printer without a line is left out, a disabled one counts.
    EXPECT_EQ(
        call_json(bhttp::verb::get, "/api/printers/lines"),
        (json{{"lines", {{{"line", "L0"}, {"printers", {"d", "jobs"}}}, {{"line", "L1"}, {"printers", {"a", "c"}}}}}}));
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/jobs"), (json{{"jobs", json::array()}}));
}

TEST_F(PrintersOverHttp, JobLogNewestFirstWithFilters) {
    ZplPrinter printer;
    PeerEmulator peer(std::ref(printer));
    start_printers({zebra_printer("p1", peer.port())});
    // The loop index becomes field "1", so the rows can be told apart by value: the oldest holds
    // "0" and the newest "2".
    for (int i = 0; i < 3; ++i) {
        call_json(bhttp::verb::post, "/api/printers/p1/jobs",
                  R"({"message":"L","fields":{"1":")" + std::to_string(i) + R"("}})");
        ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    }
    // A job for a printer that doesn't exist is refused with 404 and still logged, which makes
    // four rows, with this one the newest.
    call_json(bhttp::verb::post, "/api/printers/p9/jobs", R"({"message":"L"})");
    ASSERT_EQ(last_.result_int(), 404u);

    const auto all = call_json(bhttp::verb::get, "/api/printers/jobs");
    ASSERT_EQ(all["jobs"].size(), 4u) << last_.body();
    EXPECT_EQ(all["jobs"][0]["printer_id"], "p9");
    EXPECT_EQ(all["jobs"][0]["status"], "unavailable");
    EXPECT_EQ(all["jobs"][1]["fields"], (json{{"1", "2"}}));
    EXPECT_EQ(all["jobs"][1]["source"], "api");
    EXPECT_EQ(all["jobs"][1]["invocation_id"], nullptr);
    // Row 0 is the refused p9 job, so row 1 is the last p1 job, the one with field value "2".
    const auto newest_p1 = all["jobs"][1]["id"].get<std::int64_t>();

    struct Case {
        std::string query;
        std::vector<std::string> fields;
    };
    // `before` is exclusive: given the id of row "2" it returns "1" and "0". A limit of 0 is
    // raised to one row, not read as none or unlimited. A printer without rows gives an empty list
    // with 200, and `invocation=7` matches nothing because jobs from the API carry a null
    // invocation.
    const std::vector<Case> cases = {
        {"?printer=p1", {"2", "1", "0"}},
        {"?printer=p1&limit=2", {"2", "1"}},
        {"?printer=p1&limit=0", {"2"}},
        {"?printer=p1&before=" + std::to_string(newest_p1), {"1", "0"}},
        {"?printer=p2", {}},
        {"?invocation=7", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto got = call_json(bhttp::verb::get, "/api/printers/jobs" + c.query);
        ASSERT_EQ(last_.result_int(), 200u) << last_.body();
        std::vector<std::string> fields;
        // Reading a missing key through a const json is undefined, so a new case here must select
        // only rows that have a field "1". The p9 row has none.
        for (const auto& j : got["jobs"]) fields.push_back(j["fields"]["1"]);
        EXPECT_EQ(fields, c.fields);
    }
    call_json(bhttp::verb::get, "/api/printers/jobs?limit=x");
    // A limit that isn't a number is refused and doesn't fall back to the default.
    EXPECT_EQ(last_.result_int(), 400u);
}

TEST_F(PrintersOverHttp, NoJobLogListsNoJobs) {
    // A service without a job log is a valid setup: the route answers 200 with an empty list, not
    // an error.
    start_printers({zebra_printer("p1", 9100)}, false);
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/jobs"), (json{{"jobs", json::array()}}));
    EXPECT_EQ(last_.result_int(), 200u);
}

TEST_F(PrintersOverHttp, EditsKeepTheRuntimeFileAsADelta) {
    const auto configured = zebra_printer("cfg", 9100);
    start_printers({configured});
    const auto file = bench_->runtime_file();

    // No id in the body, then a number: stored under the path id.
    json body = printer_def("ignored");
    body.erase("id");
    auto put = call_json(bhttp::verb::put, "/api/printers/new", body.dump());
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    EXPECT_EQ(put["ok"], true);
    EXPECT_EQ(put["printer"]["id"], "new");
    EXPECT_EQ(put["printer"]["origin"], "runtime");
    // An id that isn't a string is overridden by the path id, just like a missing one. A string
    // that differs from the path is refused instead, as the "other" case below shows.
    body["id"] = 5;
    call_json(bhttp::verb::put, "/api/printers/num", body.dump());
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/num")["id"], "num");

    // Taken after the two successful puts, this is the text the file must still have once all the
    // refusals are through.
    const std::string stored = file_text(file);
    struct Refusal {
        json body;
        std::string error;
    };
    json bad_enabled = printer_def("new");
    bad_enabled["enabled"] = nullptr;
    // The id in this body is right; the zero timeout is what gets it refused.
    json bad_id = printer_def("new");
    bad_id["timeout_ms"] = 0;
    // The template engine refuses the pattern: no worker, nothing stored.
    json bad_driver{{"id", "new"},
                    {"transport", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", 9100}}},
                    {"protocol", "ascii"},
                    {"ack", "(("}};
    const std::vector<Refusal> refusals = {
        {printer_def("other"), "body id 'other' does not match the path id 'new'"},
        {json{{"id", "new"}}, "invalid printer config: missing field `transport`"},
        {bad_id, "printer 'new': timeouts must be non-zero"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(call_json(bhttp::verb::put, "/api/printers/new", r.body.dump()),
                  (json{{"ok", false}, {"error", r.error}}));
        EXPECT_EQ(last_.result_int(), 400u);
    }
    EXPECT_TRUE(
        call_json(bhttp::verb::put, "/api/printers/new", bad_enabled.dump())["error"].get<std::string>().starts_with(
            "invalid printer config: "));
    EXPECT_EQ(last_.result_int(), 400u);
    const auto refused = call_json(bhttp::verb::put, "/api/printers/new", bad_driver.dump());
    EXPECT_EQ(last_.result_int(), 400u) << last_.body();
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("printer 'new': ")) << last_.body();
    // Neither the file nor the running printer may change on a refusal: "new" still answers with
    // its earlier zebra definition, not the ascii one.
    EXPECT_EQ(file_text(file), stored);
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/new")["protocol"], "zebra");

    // Removing a configured printer marks it; putting back exactly its
    // configured definition drops the mark.
    EXPECT_EQ(call_json(bhttp::verb::delete_, "/api/printers/cfg"), (json{{"ok", true}, {"id", "cfg"}}));
    // The file holds differences from the configuration, so dropping a configured printer needs an
    // explicit null entry. A printer known only to the file just loses its entry, as "new" does
    // below.
    EXPECT_NE(file_text(file).find("\"cfg\": null"), std::string::npos) << file_text(file);
    call_json(bhttp::verb::get, "/api/printers/cfg");
    EXPECT_EQ(last_.result_int(), 404u);
    const auto back = call_json(bhttp::verb::put, "/api/printers/cfg", core::to_json_value(configured).dump());
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    EXPECT_EQ(back["printer"]["origin"], "config");
    EXPECT_EQ(file_text(file).find("\"cfg\""), std::string::npos) << file_text(file);

    // A changed definition of a configured printer is stored.
    json changed = core::to_json_value(configured);
    changed["timeout_ms"] = 500;
    EXPECT_EQ(call_json(bhttp::verb::put, "/api/printers/cfg", changed.dump())["printer"]["origin"], "runtime");

    // An API-only printer leaves the file; an unknown one is 404 and the
    // file stays as it is.
    EXPECT_EQ(call_json(bhttp::verb::delete_, "/api/printers/new"), (json{{"ok", true}, {"id", "new"}}));
    EXPECT_EQ(file_text(file).find("\"new\""), std::string::npos);
    const std::string before_unknown = file_text(file);
    EXPECT_EQ(call_json(bhttp::verb::delete_, "/api/printers/new"),
              (json{{"ok", false}, {"error", "no printer 'new'"}}));
    EXPECT_EQ(last_.result_int(), 404u);
    EXPECT_EQ(file_text(file), before_unknown);
}

TEST_F(PrintersOverHttp, ReplacedPrinterStartsItsCountersAgain) {
    ZplPrinter printer;
    PeerEmulator peer(std::ref(printer));
    start_printers({zebra_printer("p1", peer.port())});
    call_json(bhttp::verb::post, "/api/printers/p1/jobs", R"({"message":"L"})");
    ASSERT_EQ(last_.result_int(), 200u) << last_.body();
    const auto before = call_json(bhttp::verb::get, "/api/printers/p1");
    EXPECT_EQ(before["jobs_ok"], 1);
    EXPECT_EQ(before["last_job"]["status"], "ok");
    // The new definition starts from the live one and differs in the timeout alone, so even a
    // small edit counts as a replacement and clears the counters and the last job.
    json def = core::to_json_value(bench_->registry->lookup("p1").value()->config);
    def["timeout_ms"] = 900;
    const auto put = call_json(bhttp::verb::put, "/api/printers/p1", def.dump());
    EXPECT_EQ(put["printer"]["jobs_ok"], 0);
    EXPECT_EQ(put["printer"]["last_job"], nullptr);
}

TEST_F(PrintersOverHttp, TwoConcurrentPutsBothReachTheFile) {
    start_printers({});
    std::thread other([&] {
        // The thread uses `call` and a local response because `call_json` would write `last_` from
        // two threads at once.
        auto c = call(bhttp::verb::put, "/api/printers/left", printer_def("left").dump());
        EXPECT_EQ(c.result_int(), 200u) << c.body();
    });
    auto c = call(bhttp::verb::put, "/api/printers/right", printer_def("right").dump());
    EXPECT_EQ(c.result_int(), 200u) << c.body();
    // The file is read after both requests have finished. Had either save written a list taken
    // before the other's edit, one id would be absent.
    other.join();
    const auto text = file_text(bench_->runtime_file());
    EXPECT_NE(text.find("\"left\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"right\""), std::string::npos) << text;
}

TEST_F(PrintersOverHttp, ImportAppliesAllOrNothing) {
    start_printers({zebra_printer("a", 9100)});
    const std::string yaml =
        "printers:\n"
        "  - id: a\n"
        "    protocol: zebra\n"
        "    timeout_ms: 700\n"
        "    transport: {kind: tcp, host: 127.0.0.1, port: 9100}\n"
        "  - id: n1\n"
        "    protocol: zebra\n"
        "    transport: {kind: tcp, host: 127.0.0.1, port: 9101}\n";
    // One unreadable entry and one listed twice: nothing is applied, and the
    // reply says why for each.
    const json refused_body = json::array({printer_def("n2"), json{{"id", "n3"}, {"protocol", "zebra"}},
                                           json{{"name", "no id"}}, printer_def("n2"), printer_def("a")});
    // Going through the list: the first n2 is new and lands in `create`, n3 has no transport, the
    // nameless entry yields an error without an `id` key, the second n2 is a duplicate, and `a` is
    // registered and lands in `update`. Any error makes the whole import a 422.
    auto r = send("/api/printers/import", refused_body.dump(), "application/json");
    EXPECT_EQ(r.result_int(), 422u) << r.body();
    EXPECT_EQ(json::parse(r.body()),
              (json{{"ok", false},
                    {"create", {"n2"}},
                    {"update", {"a"}},
                    {"errors",
                     {{{"id", "n3"}, {"message", "invalid printer config: missing field `transport`"}},
                      {{"message", "invalid printer config: missing field `id`"}},
                      {{"id", "n2"}, {"message", "printer 'n2' is listed more than once"}}}}}));
    // No edit has been saved in this test yet, so the file must not exist at all.
    EXPECT_FALSE(std::filesystem::exists(bench_->runtime_file()));
    call_json(bhttp::verb::get, "/api/printers/n2");
    EXPECT_EQ(last_.result_int(), 404u);

    // A dry run reports the same plan without `ok` and changes nothing.
    r = send("/api/printers/import?dry_run=true", refused_body.dump(), "application/json");
    // The same list that was refused with 422 gives 200 here, since a dry run succeeds by
    // reporting the errors.
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_FALSE(json::parse(r.body()).contains("ok"));
    EXPECT_EQ(json::parse(r.body())["errors"].size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(bench_->runtime_file()));

    // The YAML file form without a content type.
    r = send("/api/printers/import", yaml, std::nullopt);
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(json::parse(r.body()),
              (json{{"ok", true}, {"create", {"n1"}}, {"update", {"a"}}, {"errors", json::array()}}));
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/a")["timeout_ms"], 700);
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/a")["origin"], "runtime");
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/n1")["origin"], "runtime");

    // JSON spelt in capitals with a charset; back to the configured `a`.
    const json back{{"printers", {core::to_json_value(zebra_printer("a", 9100))}}};
    r = send("/api/printers/import", back.dump(), "Application/JSON; charset=utf-8");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // Import follows the same rule as a put: a definition equal to the configured one counts as
    // "config" again, replacing the 700 ms version.
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers/a")["origin"], "config");
    // JSON sent as plain text goes to the YAML reader, which reads it too.
    r = send("/api/printers/import", json::array({printer_def("n4")}).dump(), "text/plain");
    EXPECT_EQ(r.result_int(), 200u) << r.body();
}

TEST_F(PrintersOverHttp, ImportRefusesWhatIsNoPrinterList) {
    start_printers({});
    struct Case {
        std::string body;
        std::optional<std::string> content_type;
        std::string error;
    };
    // These are faults of the body as a whole, answered with 400; faults of single entries give
    // the 422 with a plan. A case without a content type goes to the YAML reader.
    const std::vector<Case> cases = {
        {"{\"printers\": ", "application/json", "invalid JSON: "},
        {"printers: [a", std::nullopt, "invalid YAML: "},
        {"{}", "application/json", "expected a `printers:` list or a bare list of printers"},
        {R"({"printers":null})", "application/json", "expected a `printers:` list or a bare list of printers"},
        {R"({"printers":{"id":"a"}})", "application/json", "expected a `printers:` list or a bare list of printers"},
        {"42", "application/json", "expected a `printers:` list or a bare list of printers"},
        {"printers: []", std::nullopt, "the printer list is empty"},
        {"[\"\xff\"]", "application/json", "body is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = send("/api/printers/import", c.body, c.content_type);
        EXPECT_EQ(r.result_int(), 400u) << r.body();
        const auto body = json::parse(r.body(), nullptr, false);
        EXPECT_EQ(body["ok"], false);
        // Only the start is compared, because the parser's own wording follows the "invalid JSON:
        // " and "invalid YAML: " prefixes.
        EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error)) << r.body();
    }
    const auto r = send("/api/printers/import?dry_run=yes", "[]", "application/json");
    EXPECT_EQ(r.result_int(), 400u) << r.body();
}

TEST_F(PrintersOverHttp, FailedSaveChangesNothing) {
    start_printers({});
    // A directory where the file should be: the rename over it fails.
    std::filesystem::create_directories(bench_->runtime_file());
    const auto r = send("/api/printers/import", json::array({printer_def("n1")}).dump(), "application/json");
    EXPECT_EQ(r.result_int(), 500u) << r.body();
    EXPECT_TRUE(json::parse(r.body())["error"].get<std::string>().starts_with("could not save printers: "));
    call_json(bhttp::verb::put, "/api/printers/n2", printer_def("n2").dump());
    EXPECT_EQ(last_.result_int(), 500u) << last_.body();
    // Both the import and the put failed to save, so neither n1 nor n2 may show up as a running
    // printer.
    EXPECT_EQ(call_json(bhttp::verb::get, "/api/printers")["printers"], json::array());
}

}  // namespace
}  // namespace kelm::api::testing
