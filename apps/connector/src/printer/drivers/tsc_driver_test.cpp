#include "printer/drivers/tsc_driver.hpp"

#include <gtest/gtest.h>

#include "printer/drivers/drivers_test_support.hpp"
#include "printer/drivers/label_template.hpp"

namespace kelm::printer::drivers {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Answers ESC ! ? with the status byte; keeps everything else.
struct TsplPrinter {
    std::uint8_t status = 0x00;
    void operator()(PeerConn& c) {
        for (;;) {
            auto b = c.read_byte();
            if (!b) return;
            if (*b == 0x1B) {
                if (!c.read_exact(2)) return;
                c.write(Bytes{status});
            }
        }
    }
};

proto::TscOptions options(bool precheck) {
    proto::TscOptions o;
    o.precheck = precheck;
    o.templates = {
        {"SHIP", normalize_template_lines(
                     "SIZE 100 mm,60 mm\nCLS\nTEXT 10,10,\"3\",0,1,1,\"${name}\"\nPRINT 1,${quantity}", "\r\n")},
        {"ONE", normalize_template_lines("CLS\nPRINT 1", "\r\n")}};
    return o;
}

TEST(TscDriver, TemplatesAndStoredPrograms) {
    struct Case {
        JobPlan job;
        std::string bytes;
        std::string note;
    };
    const Case cases[] = {
        {{{{"name", "12\" pipe"}, {"quantity", "2"}}, "SHIP", {}},
         "SIZE 100 mm,60 mm\r\nCLS\r\nTEXT 10,10,\"3\",0,1,1,\"12\\[\"] pipe\"\r\nPRINT 1,2\r\n",
         "template SHIP, quantity 2: sent 71 bytes"},
        {{{}, "run:FORM.BAS", {}}, "RUN \"FORM.BAS\"\r\n", "run FORM.BAS: sent 16 bytes"},
        {{{{"name", "a\\b["}}, "SHIP", {}},
         "SIZE 100 mm,60 mm\r\nCLS\r\nTEXT 10,10,\"3\",0,1,1,\"a\\b[\"\r\nPRINT 1,1\r\n",
         "template SHIP, quantity 1: sent 64 bytes"},
        {{{}, "ONE", {}}, "CLS\r\nPRINT 1\r\n", "template ONE, quantity 1: sent 14 bytes"},
    };
    for (const auto& c : cases) {
        TsplPrinter printer;
        PeerEmulator peer(std::ref(printer));
        const TscDriver driver(options(true));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, c.job, progress);
            KELM_CO_ASSERT(notes);
            EXPECT_EQ(*notes, (driver::StepNotes{"<ESC>!?: ready", fmt::format("{}", c.note)}));
        }());
        EXPECT_EQ(peer.sessions().at(0), bytes_of("\x1B!?" + c.bytes));
    }
}

TEST(TscDriver, PlanningRefusals) {
    const TscDriver driver(options(false));
    struct Case {
        JobPlan job;
        std::string error;
    };
    const Case cases[] = {
        {{{}, "ONE", driver::CounterReset{}},
         "tsc has no counter command: use a SERIAL / counter variable in the template"},
        {{{}, std::nullopt, {}}, "tsc needs a message: a template name or run:PROGRAM.BAS"},
        {{{{"quantity", "1"}}, "run:FORM.BAS", {}},
         "a stored TSPL program takes no fields over the host link (use a template)"},
        {{{}, "run:", {}}, "stored program '' must be 1\u201316 letters, digits, '_', '-' or '.'"},
        {{{}, "run:" + std::string(17, 'P'), {}},
         "stored program 'PPPPPPPPPPPPPPPPP' must be 1\u201316 letters, digits, '_', '-' or '.'"},
        {{{}, "run:A B", {}}, "stored program 'A B' must be 1\u201316 letters, digits, '_', '-' or '.'"},
        {{{}, "RUN:FORM.BAS", {}}, "tsc: 'RUN:FORM.BAS' is not a template of this printer (templates: ONE, SHIP)"},
        {{{{"quantity", "3"}}, "ONE", {}},
         "template 'ONE' has no ${quantity}: write PRINT 1,${quantity} to take the job quantity"},
        {{{{"name", "a\tb"}}, "SHIP", {}},
         "field 'name': control character U+0009 cannot be sent inside a TSPL string"},
        {{{{"name", "\x7F"}}, "SHIP", {}},
         "field 'name': control character U+007F cannot be sent inside a TSPL string"},
        {{{{"name", "\xC2\x85"}}, "SHIP", {}},
         "field 'name': control character U+0085 cannot be sent inside a TSPL string"},
        {{{{"name", "a\\[b"}}, "SHIP", {}},
         "field 'name': the sequence \\[ is a TSPL escape and cannot appear in a value"},
    };
    for (const auto& c : cases) {
        auto checked = driver.check_job(c.job);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
}

TEST(TscDriver, StatusByte) {
    struct Case {
        std::uint8_t byte;
        std::string state;
        nlohmann::json problems;
        std::optional<PrinterError> print_error;
    };
    const Case cases[] = {
        {0x00, "ready", nlohmann::json::array(), std::nullopt},
        {0x20, "printing", nlohmann::json::array(), std::nullopt},
        {0x11,
         "print head is open",
         {"print head is open", "printer is paused"},
         PrinterError{PrinterErrorKind::rejected, "printer not ready: print head is open"}},
        {0x81,
         "print head is open",
         {"print head is open", "printer reports an error"},
         PrinterError{PrinterErrorKind::rejected, "printer not ready: print head is open"}},
        {0x40, "", nullptr,
         PrinterError{PrinterErrorKind::transport, "<ESC>!?: unexpected status byte 0x40 (bit 6 is unused)"}},
        {0x7F, "", nullptr,
         PrinterError{PrinterErrorKind::transport, "<ESC>!?: unexpected status byte 0x7F (bit 6 is unused)"}},
    };
    const TscDriver driver(options(true));
    for (const auto& c : cases) {
        TsplPrinter printer;
        printer.status = c.byte;
        PeerEmulator peer(std::ref(printer));
        run_co([&]() -> asio::awaitable<void> {
            auto link = co_await must_open(peer.transport());
            auto status = co_await driver.status(link);
            if (c.problems.is_null()) {
                KELM_CO_ASSERT(!status);
                EXPECT_EQ(status.error(), *c.print_error);
            } else {
                KELM_CO_ASSERT(status);
                EXPECT_EQ((*status)["state"], c.state);
                EXPECT_EQ((*status)["problems"], c.problems);
                EXPECT_EQ((*status)["status_byte"], fmt::format("0x{:02X}", c.byte));
            }
            const JobPlan job{{}, "ONE", {}};
            driver::PrintProgress progress;
            auto notes = co_await driver.print(link, job, progress);
            if (c.print_error) {
                KELM_CO_ASSERT(!notes);
                EXPECT_EQ(notes.error(), *c.print_error);
                EXPECT_FALSE(progress.job_bytes_started);
            } else {
                EXPECT_TRUE(notes);
            }
        }());
    }
}

}  // namespace
}  // namespace kelm::printer::drivers
