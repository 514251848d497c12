#include "printer/drivers/sato_driver.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

std::string enq_reply(std::string_view body) {
    return "\x02" + std::string(body) + "\x03";
}

// Answers ENQ with the scripted reply and takes ESC A .. ESC Z as a job.
struct SbplPrinter {
    std::string answer = enq_reply("01A000123");
    std::vector<std::string> jobs;
    std::mutex mutex;
    void operator()(PeerConn& c) {
        for (;;) {
            auto first = c.read_byte();
            if (!first) return;
            if (*first == 0x05) {
                c.write(answer);
                continue;
            }
            std::string job(1, static_cast<char>(*first));
            while (!job.ends_with("\x1BZ")) {
                auto b = c.read_byte();
                if (!b) return;
                job += static_cast<char>(*b);
            }
            std::lock_guard lock(mutex);
            jobs.push_back(job);
        }
    }
};

SatoDriver make_driver(std::map<std::string, std::string> templates, bool precheck,
                       proto::PrinterEncoding encoding = proto::PrinterEncoding::ascii) {
    std::map<std::string, std::vector<LabelPart>> prepared;
    for (const auto& [name, text] : templates)
        prepared.emplace(name, prepare_sato_template(name, text, encoding).value());
    return SatoDriver(std::move(prepared), precheck, encoding);
}

TEST(SatoDriver, FormRecallGoldenBytes) {
    EXPECT_EQ(sato_form_recall("01", 4), "\x1B\x41\x1B\x2F\x30\x31\x1B\x51\x34\x1B\x5A");
    SbplPrinter printer;
    PeerEmulator peer(std::ref(printer));
    const auto driver = make_driver({}, true);
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        const JobPlan job{{{"quantity", "4"}}, "form:01", {}};
        driver::PrintProgress progress;
        auto notes = co_await driver.print(link, job, progress);
        KELM_CO_ASSERT(notes);
        EXPECT_EQ(*notes, (driver::StepNotes{"ENQ: status A (online, waiting to receive)",
                                             "recall form 01, quantity 4: sent 11 bytes"}));
    }());
    EXPECT_EQ(peer.sessions().at(0), (Bytes{0x05, 0x1B, 0x41, 0x1B, 0x2F, 0x30, 0x31, 0x1B, 0x51, 0x34, 0x1B, 0x5A}));
}

TEST(SatoDriver, TemplatesInTheManualsNotation) {
    const auto driver = make_driver({{"T", "<A><V>100<XM>${text}<Z>"},
                                     {"OWNQ", "<A><XM>${text}<Q>1<Z>"},
                                     {"LIT", "<A>\\<x\\>${text}<Z>"},
                                     {"QVAR", "<A><XM>${text}<Q>${quantity}<Z>"}},
                                    false, proto::PrinterEncoding::latin1);
    struct Case {
        JobPlan job;
        std::string bytes;
        std::string note;
    };
    const Case cases[] = {
        {{{{"quantity", "3"}, {"text", "HELLO"}}, "T", {}},
         "\x1B"
         "A\x1BV100\x1BXMHELLO\x1BQ3\x1BZ",
         "template T, quantity 3: sent 20 bytes"},
        {{{{"text", "x"}}, "OWNQ", {}},
         "\x1B"
         "A\x1BXMx\x1BQ1\x1BZ",
         "template OWNQ, quantity 1: sent 11 bytes"},
        {{{{"text", "x"}}, "LIT", {}},
         "\x1B"
         "A<x>x\x1BQ1\x1BZ",
         "template LIT, quantity 1: sent 11 bytes"},
        {{{{"quantity", "2"}, {"text", "\xC3\xA9"}}, "QVAR", {}},
         "\x1B"
         "A\x1BXM\xE9\x1BQ2\x1BZ",
         "template QVAR, quantity 2: sent 11 bytes"},
        // Ä and ß end in the bytes 84 and 9F, which are no C1 controls.
        {{{{"text", "\xC3\x84\xC3\x9F"}}, "T", {}},
         "\x1B"
         "A\x1BV100\x1BXM\xC4\xDF\x1BQ1\x1BZ",
         "template T, quantity 1: sent 17 bytes"},
    };
    SbplPrinter printer;
    PeerEmulator peer(std::ref(printer));
    run_co([&]() -> asio::awaitable<void> {
        auto link = co_await must_open(peer.transport());
        for (const auto& c : cases) {
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, c.job, progress);
            KELM_CO_ASSERT(notes);
            // Without the pre-check the only note is the write.
            EXPECT_EQ(*notes, driver::StepNotes{c.note});
        }
    }());
    peer.sessions();
    std::lock_guard lock(printer.mutex);
    ASSERT_EQ(printer.jobs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(printer.jobs[i], cases[i].bytes);
}

TEST(SatoDriver, PlanningRefusals) {
    const auto driver = make_driver({{"T", "<A><XM>${text}<Q>1<Z>"}, {"U", "<A>${text}<Z>"}}, true);
    struct Case {
        JobPlan job;
        std::string error;
    };
    const Case cases[] = {
        {{{}, "T", driver::CounterSet{"1"}},
         "sato has no counter command here: use a sequential-number field (<F>) in the template"},
        {{{}, std::nullopt, {}}, "sato needs a message: a template name or form:NN"},
        {{{{"quantity", "1000000"}}, "T", {}}, "quantity must be a whole number from 1 to 999999, got \"1000000\""},
        {{{{"text", "x"}}, "form:01", {}},
         "a stored form overlay carries no variable fields (put them in a template that recalls it with <\\/>NN)"},
        {{{}, "form:00", {}}, "form overlay key '00' must be two digits 01..99"},
        {{{}, "form:1", {}}, "form overlay key '1' must be two digits 01..99"},
        {{{}, "form:1A", {}}, "form overlay key '1A' must be two digits 01..99"},
        {{{}, "NOPE", {}}, "sato: 'NOPE' is not a template of this printer (templates: T, U)"},
        {{{{"quantity", "3"}, {"text", "x"}}, "T", {}},
         "template 'T' sets its own <Q>: use <Q>${quantity} there to take the job quantity"},
        {{{{"text", "a\tb"}}, "U", {}},
         "field 'text': control character U+0009 cannot be sent in SBPL data (it would be read as a command)"},
        {{{{"text", "\x1B"}}, "U", {}},
         "field 'text': control character U+001B cannot be sent in SBPL data (it would be read as a command)"},
        {{{{"text", "\xC2\x85"}}, "U", {}},
         "field 'text': control character U+0085 cannot be sent in SBPL data (it would be read as a command)"},
        // Overlong spellings of ESC and LF, and a lone C1 byte: read as those characters.
        {{{{"text", "\xC0\x9BQ999"}}, "U", {}},
         "field 'text': control character U+001B cannot be sent in SBPL data (it would be read as a command)"},
        {{{{"text", "\xE0\x80\x9B"}}, "U", {}},
         "field 'text': control character U+001B cannot be sent in SBPL data (it would be read as a command)"},
        {{{{"text", "\xC0\x8A"}}, "U", {}},
         "field 'text': control character U+000A cannot be sent in SBPL data (it would be read as a command)"},
        {{{{"text", "a\x9B"}}, "U", {}},
         "field 'text': control character U+009B cannot be sent in SBPL data (it would be read as a command)"},
        {{{{"text", "\xC3\xA9"}}, "U", {}},
         "field 'text': character '\xC3\xA9' (U+00E9) is not available with encoding ascii"},
        // Not a control character (its second byte is 9C): refused by the encoding alone.
        {{{{"text", "\xC3\x9C"}}, "U", {}},
         "field 'text': character '\xC3\x9C' (U+00DC) is not available with encoding ascii"},
    };
    for (const auto& c : cases) {
        auto checked = driver.check_job(c.job);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
    EXPECT_EQ(make_driver({}, true).check_job({{}, "X", {}}).error().message,
              "sato: 'X' is not a template of this printer (templates: none)");
}

TEST(SatoDriver, EnqPrecheckAndStatus) {
    struct Case {
        std::string answer;
        std::optional<PrinterError> print_error;
        nlohmann::json status;  // a few members, or the error text under "error"
    };
    const Case cases[] = {
        {"xx" + enq_reply("01A000123"),
         std::nullopt,
         {{"status_code", "A"},
          {"ready", true},
          {"state", "online, waiting to receive"},
          {"labels_remaining", 123},
          {"job_id", "01"},
          {"job_name", nullptr}}},
        {enq_reply("01C000000"),
         PrinterError{PrinterErrorKind::timeout, "printer receive buffer is nearly full (busy), try again"},
         {{"ready", false}, {"problems", nlohmann::json::array()}, {"state", "online, waiting to receive"}}},
        {enq_reply("014000000"),
         PrinterError{PrinterErrorKind::rejected, "printer not ready: printer is offline"},
         {{"problems", {"printer is offline", "print halt (printer is paused)"}}, {"print_halt", true}}},
        {enq_reply("01b000000"),
         PrinterError{PrinterErrorKind::rejected, "printer not ready: head open"},
         {{"phase", nullptr}, {"state", "head open"}}},
        {enq_reply("01G   12 JOB-7" + std::string(11, ' ')),
         std::nullopt,
         {{"state", "printing"}, {"labels_remaining", 12}, {"job_name", "JOB-7"}}},
        {enq_reply("01A0001230"),
         PrinterError{PrinterErrorKind::transport,
                      "ENQ: status reply has 10 bytes, expected 9 (Status 3) or 25 (Status 4)"},
         {{"error", "ENQ: status reply has 10 bytes, expected 9 (Status 3) or 25 (Status 4)"}}},
        {enq_reply("01\x1B"
                   "000000"),
         PrinterError{PrinterErrorKind::transport, "ENQ: unknown status code '\\u{1b}' (0x1B)"},
         {{"error", "ENQ: unknown status code '\\u{1b}' (0x1B)"}}},
        {enq_reply("01A0x0000"),
         PrinterError{PrinterErrorKind::transport, "ENQ: remaining labels '0x0000' are not digits"},
         {{"error", "ENQ: remaining labels '0x0000' are not digits"}}},
        {"\x15",
         PrinterError{PrinterErrorKind::rejected, "printer answered NAK to ENQ (error state, see its display)"},
         {{"error", "printer answered NAK to ENQ (error state, see its display)"}}},
        {std::string(32, 'x'),
         PrinterError{PrinterErrorKind::transport, "no STX in the answer to ENQ"},
         {{"error", "no STX in the answer to ENQ"}}},
    };
    const auto driver = make_driver({}, true);
    for (const auto& c : cases) {
        SbplPrinter printer;
        printer.answer = c.answer;
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            const JobPlan job{{}, "form:02", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            if (c.print_error) {
                KELM_CO_ASSERT(!notes);
                EXPECT_EQ(notes.error(), *c.print_error);
                EXPECT_FALSE(progress.job_bytes_started);
            } else {
                EXPECT_TRUE(notes);
            }
            auto status = co_await driver.status(link);
            if (c.status.contains("error")) {
                KELM_CO_ASSERT(!status);
                EXPECT_EQ(status.error().message, c.status["error"].get<std::string>());
            } else {
                KELM_CO_ASSERT(status);
                for (const auto& [key, value] : c.status.items()) EXPECT_EQ((*status)[key], value) << key;
            }
        }());
    }
}

TEST(SatoDriver, PreparingTemplates) {
    struct Case {
        std::string text;
        proto::PrinterEncoding encoding;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"<A><V>100<H>200<XM>${text}<Q>${quantity}<Z>", proto::PrinterEncoding::ascii, ""},
        {"<V>100<Z>", proto::PrinterEncoding::ascii, "template 'N' must start with <A> and end with <Z>"},
        {"<A>${text}", proto::PrinterEncoding::ascii, "template 'N' must start with <A> and end with <Z>"},
        {"<A>${a b}<Z>", proto::PrinterEncoding::ascii,
         "template 'N': placeholder '${a b}' must be letters, digits, '_', '-' or '.'"},
        {"<A>\xC3\xA9<Z>", proto::PrinterEncoding::ascii,
         "template 'N': character '\xC3\xA9' (U+00E9) is not available with encoding ascii"},
        {"<A>\xC3\xA9<Z>", proto::PrinterEncoding::latin1, ""},
        {"  <A>\r\n\r\n  <XM>a\\b\n<Z>  ", proto::PrinterEncoding::ascii, ""},
        // A backslash before "<" makes it a plain character.
        {"<A>x\\<Z>", proto::PrinterEncoding::ascii, "template 'N' must start with <A> and end with <Z>"},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_sato_template("N", c.text, c.encoding);
        if (c.error.empty()) {
            EXPECT_TRUE(prepared) << c.text << ": " << prepared.error().message;
        } else {
            ASSERT_FALSE(prepared) << c.text;
            EXPECT_EQ(prepared.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace kelm::printer::drivers
