/*
 * Drives the Zebra driver against an emulated printer and compares the exact bytes sent, the notes
 * returned and the errors raised. Each test starts from zebra_options and switches on the
 * pre-check or the confirmation when it needs one. The print tests queue ~HS replies in a
 * ZplPrinter where they need particular ones, hand it to a PeerEmulator by reference, print over a
 * link opened to that peer inside run_co, and then read back what arrived. Refusals that depend on
 * the job alone go through check_job with no link at all.
 */
#include "printer/drivers/zebra_driver.hpp"

#include <cstdint>
#include <deque>

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

// The pre-check is off so that a session holds only the job unless a test turns it on. The
// templates differ in who sets the quantity: PALLET has no ^PQ and gets one appended, OWNPQ fixes
// it at 2, PQVAR takes it from the job. CI brings its own ^ci28, in lower case, to show that the
// driver still recognises it.
proto::ZebraOptions zebra_options() {
    proto::ZebraOptions o;
    o.drive = "E:";
    o.templates = {{"PALLET", "^XA^FO50,50^A0N,50,50^FH^FD${sku}^FS^XZ"},
                   {"OWNPQ", "^XA^FH^FD${sku}^FS^PQ2^XZ"},
                   {"PQVAR", "^XA^FH^FD${sku}^FS^PQ${quantity}^XZ"},
                   {"CI", "^XA^ci28^FH^FD${sku}^FS^XZ"}};
    o.precheck = false;
    return o;
}

// Pins the whole conversation for a stored format: the status query goes first, then one job. The
// quantity is not treated as a numbered field. It leaves the field list and comes out as ^PQ4,
// which is why three job fields give a note of "2 fields".
TEST(ZebraDriver, StoredFormatGoldenBytes) {
    ZplPrinter printer;
    PeerEmulator peer(std::ref(printer));
    auto o = zebra_options();
    o.precheck = true;
    const ZebraDriver driver(o);
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        const JobPlan job{{{"1", "SO-1001"}, {"2", "ACME"}, {"quantity", "4"}}, "SHIPLBL", {}};
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(notes);
        // The 60 bytes run from ^XA to ^XZ. The three bytes of ~HS in front belong to the
        // pre-check and are not counted.
        EXPECT_EQ(*notes,
                  (driver::StepNotes{"~HS: ready", "recall E:SHIPLBL.ZPL, 2 fields, quantity 4: sent 60 bytes"}));
    }());
    EXPECT_EQ(peer.sessions().at(0), bytes_of("~HS^XA^XFE:SHIPLBL.ZPL^FS^FN1^FDSO-1001^FS^FN2^FDACME^FS^PQ4^XZ"));
}

// All cases print over one link, so the emulator has to split a single stream into jobs, and the
// results are compared by position. A case that sent nothing would shift every later one.
TEST(ZebraDriver, PlansTemplatesAndStoredFormats) {
    const ZebraDriver driver(zebra_options());
    struct Case {
        JobPlan job;
        std::string bytes;
    };
    // Non-ASCII text brings in ^CI28 right after ^XA, unless the template already has it, and its
    // bytes are escaped: C3 9C becomes _C3_9C. Stored format fields get ^FH only when a value
    // needs it. So 50%_off goes out as it is, since an underscore is plain text without ^FH, while
    // A_^ needs ^FH for the caret and then must escape its underscore too, giving A_5F_5E. Field
    // name 007 becomes ^FN7, and in e:label.zpl the drive and extension are upper-cased but the
    // name is kept.
    const Case cases[] = {
        {{{{"sku", "A-1"}}, "PALLET", {}}, "^XA^FO50,50^A0N,50,50^FH^FDA-1^FS^PQ1^XZ"},
        {{{{"sku", "\xC3\x9C-1"}}, "PALLET", {}}, "^XA^CI28^FO50,50^A0N,50,50^FH^FD_C3_9C-1^FS^PQ1^XZ"},
        {{{{"sku", "\xC3\x9C"}}, "CI", {}}, "^XA^ci28^FH^FD_C3_9C^FS^PQ1^XZ"},
        {{{{"sku", "x"}}, "OWNPQ", {}}, "^XA^FH^FDx^FS^PQ2^XZ"},
        {{{{"quantity", "5"}, {"sku", "x"}}, "PQVAR", {}}, "^XA^FH^FDx^FS^PQ5^XZ"},
        {{{{"sku", std::string(3072, 'v')}}, "PALLET", {}},
         "^XA^FO50,50^A0N,50,50^FH^FD" + std::string(3072, 'v') + "^FS^PQ1^XZ"},
        {{{}, "e:label.zpl", {}}, "^XA^XFE:label.ZPL^FS^PQ1^XZ"},
        {{{{"007", "50%_off"}, {"0", "A^B"}, {"9999", "A_^"}}, "LBL", {}},
         "^XA^XFE:LBL.ZPL^FS^FN7^FD50%_off^FS^FN0^FH^FDA_5EB^FS^FN9999^FH^FDA_5F_5E^FS^PQ1^XZ"},
        {{{{"1", "\xC3\xA9"}}, "LBL", {}}, "^XA^CI28^XFE:LBL.ZPL^FS^FN1^FH^FD_C3_A9^FS^PQ1^XZ"},
    };
    ZplPrinter printer;
    PeerEmulator peer(std::ref(printer));
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        for (const auto& c : cases) {
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, c.job, progress);
            EXPECT_TRUE(notes) << c.bytes << ": " << notes.error().message;
        }
    }());
    peer.sessions();
    std::lock_guard lock(printer.mutex);
    // Has to be an ASSERT: with fewer jobs than cases, the loop below would index past the end of
    // printer.jobs.
    ASSERT_EQ(printer.jobs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(printer.jobs[i], cases[i].bytes);
}

// These refusals come from check_job, which gets no link, so a bad job can be turned down before
// the printer is contacted. All of them carry the kind invalid, and the message is compared in
// full.
TEST(ZebraDriver, PlanningRefusals) {
    const ZebraDriver driver(zebra_options());
    const std::string shape = " (expected [drive:]name[.ZPL], name 1\u201316 letters, digits or '_')";
    struct Case {
        JobPlan job;
        std::string error;
    };
    // Several cases sit one step past a limit: 100000000 against 99999999, 3073 characters against
    // the 3072 that print above, a name of 17 letters against 16, and field 10000 against 9999.
    // Numbers must be bare digits, so +3 and 3.0 are refused rather than converted. A quantity for
    // OWNPQ is refused because the template's fixed ^PQ2 would otherwise silently win over the 5
    // asked for.
    const Case cases[] = {
        {{{}, "LBL", driver::CounterReset{}}, "zebra has no counter command: put a ^SN serial field in the format"},
        {{{}, std::nullopt, {}}, "zebra needs a message: a template name or a stored format name"},
        {{{{"quantity", "0"}}, "LBL", {}}, "quantity must be a whole number from 1 to 99999999, got \"0\""},
        {{{{"quantity", "+3"}}, "LBL", {}}, "quantity must be a whole number from 1 to 99999999, got \"+3\""},
        {{{{"quantity", "3.0"}}, "LBL", {}}, "quantity must be a whole number from 1 to 99999999, got \"3.0\""},
        {{{{"quantity", "100000000"}}, "LBL", {}},
         "quantity must be a whole number from 1 to 99999999, got \"100000000\""},
        {{{{"quantity", "5"}, {"sku", "x"}}, "OWNPQ", {}},
         "template 'OWNPQ' sets its own ^PQ: use ${quantity} there to take the job quantity"},
        {{{{"sku", std::string(3073, 'v')}}, "PALLET", {}},
         "field 'sku': value is longer than 3072 characters (the printer truncates ^FD data)"},
        {{{{"lot", "x"}}, "PALLET", {}}, "template placeholder ${sku} has no value (job fields: lot)"},
        {{{}, "X:LABEL", {}}, "stored format 'X:LABEL': device must be R:, E:, B: or A:" + shape},
        {{{}, "LABEL.TXT", {}}, "stored format 'LABEL.TXT': extension must be .ZPL" + shape},
        {{{}, "LABEL.ZPL.ZPL", {}}, "stored format 'LABEL.ZPL.ZPL': extension must be .ZPL" + shape},
        {{{}, std::string(17, 'N'), {}}, "stored format 'NNNNNNNNNNNNNNNNN': invalid name" + shape},
        {{{{"+1", "x"}}, "LBL", {}},
         "field '+1': a stored format field is a ^FN number 0..9999 (map the field to one, or use a template)"},
        {{{{"1.5", "x"}}, "LBL", {}},
         "field '1.5': a stored format field is a ^FN number 0..9999 (map the field to one, or use a template)"},
        {{{{"10000", "x"}}, "LBL", {}},
         "field '10000': a stored format field is a ^FN number 0..9999 (map the field to one, or use a template)"},
        {{{{"", "x"}}, "LBL", {}},
         "field '': a stored format field is a ^FN number 0..9999 (map the field to one, or use a template)"},
        {{{{"1", std::string(3073, 'v')}}, "LBL", {}}, "field ^FN1: value is longer than 3072 characters"},
    };
    for (const auto& c : cases) {
        auto checked = driver.check_job(c.job);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
}

// A failed pre-check must leave the printer untouched: the session holds ~HS and nothing more, and
// job_bytes_started stays false, which tells the caller that no part of the job went out.
TEST(ZebraDriver, PrecheckRefusesBeforeTheJob) {
    struct Case {
        std::string status;
        PrinterError error;
    };
    // The error kind depends on the cause: an open head is rejected, a full buffer is a timeout
    // worth trying again, and a reply that cannot be parsed is a transport error. The first case
    // sets head_up and pause together and expects only the head to be named. The last two replies
    // come without the \x02 and \x03 framing and still get as far as the check of single values.
    const Case cases[] = {
        {Hs{.head_up = true, .pause = true}.text(),
         {PrinterErrorKind::rejected, "printer not ready: print head is open"}},
        {Hs{.buffer_full = true}.text(),
         {PrinterErrorKind::timeout, "printer receive buffer is full (busy), try again"}},
        {"\x02"
         "030,0,0,1245\x03\r\n\r\n\r\n",
         {PrinterErrorKind::transport, "~HS: ~HS string 1 has 4 fields, expected 12"}},
        {"030,0,2,1245,000,0,0,0,000,0,0,0\r\n000,0,0,0,0,2,4,0,00000000,1,000\r\n1234,0\r\n",
         {PrinterErrorKind::transport, "~HS: ~HS pause flag is '2', expected 0 or 1"}},
        {"030,0,0,1245,000,0,0,0,000,0,0,0\r\n000,0,0,0,0,2,4,0,0000x000,1,000\r\n1234,0\r\n",
         {PrinterErrorKind::transport, "~HS: ~HS labels remaining is '0000x000', expected digits"}},
    };
    auto o = zebra_options();
    o.precheck = true;
    const ZebraDriver driver(o);
    for (const auto& c : cases) {
        ZplPrinter printer;
        printer.statuses = {c.status};
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            const JobPlan job{{}, "LBL", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            KELM_CO_ASSERT(!notes);
            EXPECT_EQ(notes.error(), c.error);
            EXPECT_FALSE(progress.job_bytes_started);
        }());
        EXPECT_EQ(peer.sessions().at(0), bytes_of("~HS"));
    }
}

// The peer accepts the connection but never answers, so the 200ms given to must_open is what ends
// the wait. The message must name that limit and the conditions that keep such a printer silent.
TEST(ZebraDriver, SilentPrinterTimesOutWithTheNote) {
    PeerEmulator silent([](PeerConn& c) { c.wait_closed(); });
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(silent.transport(), 200ms);
        auto status = co_await ZebraDriver(zebra_options()).status(link);
        KELM_CO_ASSERT(!status);
        EXPECT_EQ(status.error(),
                  (PrinterError{PrinterErrorKind::timeout,
                                fmt::format("no reply from 127.0.0.1:{} within 200ms to ~HS (a Zebra printer stays "
                                            "silent while media out, ribbon out, head open or too hot)",
                                            silent.port())}));
    }());
}

TEST(ZebraDriver, ConfirmationPolls) {
    struct Case {
        std::vector<Hs> polls;
        std::optional<PrinterError> error;
        // Only the case about the limit runs into it: the others have room
        // for their polls on a loaded machine.
        std::uint64_t timeout_ms = 10000;
    };
    // An idle reply may come before one with labels remaining, as in the second case, and the
    // print still ends confirmed. The three huge limits are values that break a careless
    // conversion: UINT64_MAX and 1 << 63 turn negative as signed 64-bit numbers, and
    // 10'000'000'000'000 ms is 10^19 ns, above the signed maximum of about 9.2 * 10^18.
    const Case cases[] = {
        {{Hs{.labels = 3}, Hs{}, Hs{}}, std::nullopt},
        {{Hs{}, Hs{.labels = 1}, Hs{}, Hs{}}, std::nullopt},
        {{Hs{.labels = 2, .head_up = true}},
         PrinterError{PrinterErrorKind::rejected,
                      "print not completed: print head is open (2 labels remaining; the job stays in the printer)"}},
        {{Hs{.labels = 1}},
         PrinterError{PrinterErrorKind::rejected,
                      "print not confirmed within 300ms: 1 labels remaining, 0 formats buffered"},
         300},
        // A limit of centuries, or "no limit", never cuts the polls short.
        {{Hs{.labels = 3}, Hs{}, Hs{}}, std::nullopt, UINT64_MAX},
        {{Hs{.labels = 3}, Hs{}, Hs{}}, std::nullopt, std::uint64_t{1} << 63},
        {{Hs{.labels = 3}, Hs{}, Hs{}}, std::nullopt, 10'000'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout_ms);
        auto o = zebra_options();
        o.confirm = true;
        o.confirm_poll_ms = 20;
        o.confirm_timeout_ms = c.timeout_ms;
        const ZebraDriver driver(o);
        EXPECT_EQ(driver.confirm_level(), driver::ConfirmLevel::printed);
        ZplPrinter printer;
        printer.statuses.clear();
        for (const auto& p : c.polls) printer.statuses.push_back(p.text());
        PeerEmulator peer(std::ref(printer));
        const auto started = std::chrono::steady_clock::now();
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            const JobPlan job{{}, "LBL", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            // Holds for the failing cases too: by the time a confirmation fails the job has been
            // sent, so the caller cannot assume that nothing was printed.
            EXPECT_TRUE(progress.job_bytes_started);
            if (c.error) {
                KELM_CO_ASSERT(!notes);
                EXPECT_EQ(notes.error(), *c.error);
            } else {
                KELM_CO_ASSERT(notes);
                EXPECT_EQ(notes->back(), "print confirmed: 0 labels remaining");
            }
        }());
        // Only the case with the 300ms limit matches. The check is a lower bound, because a loaded
        // machine may take longer but the driver must not give up early.
        if (c.error && c.error->message.starts_with("print not confirmed within")) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        }
        // One ~HS per poll, after the job.
        const auto sent = peer.sessions().at(0);
        // Only the start is compared, since the number of polls differs from case to case. With
        // the pre-check off, the first ~HS has to follow the job.
        EXPECT_TRUE(std::string(sent.begin(), sent.end()).starts_with("^XA^XFE:LBL.ZPL^FS^PQ1^XZ~HS"));
    }
}

// The two labels still waiting are reported as a count and not as a problem; the pause alone makes
// ready false. The label length and the print mode are not set here and come from the emulator's
// default reply.
TEST(ZebraDriver, StatusObject) {
    ZplPrinter printer;
    printer.statuses = {Hs{.labels = 2, .pause = true}.text()};
    PeerEmulator peer(std::ref(printer));
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        auto status = co_await ZebraDriver(zebra_options()).status(link);
        KELM_CO_ASSERT(status);
        EXPECT_EQ((*status)["state"], "printer is paused");
        EXPECT_EQ((*status)["ready"], false);
        EXPECT_EQ((*status)["problems"], nlohmann::json::array({"printer is paused"}));
        EXPECT_EQ((*status)["labels_remaining"], 2);
        EXPECT_EQ((*status)["label_length_dots"], 1245);
        EXPECT_EQ((*status)["print_mode"], "tear-off");
        EXPECT_EQ((*status)["protocol"], "zebra");
    }());
}

}  // namespace
}  // namespace kelm::printer::drivers
