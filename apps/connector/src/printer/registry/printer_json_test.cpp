/*
 * Pins the JSON of a printer down to the byte, and checks that its settings survive being read
 * back with the live members among them.
 */
#include "printer/registry/printer_json.hpp"

#include <gtest/gtest.h>

namespace kelm::printer {
namespace {

// The settings text names only id, protocol and transport, so the other settings in the expected
// text, such as timeout_ms 3000, are defaults that the writer spells out.
TEST(PrinterJson, SettingsAndLiveStateInByteOrderAndReadableBack) {
    PrinterSnapshot s;
    s.config = PrinterConfig::from_json_text(
                   R"({"id":"p1","protocol":"markem_imaje","transport":{"kind":"tcp","host":"h","port":9}})")
                   .value();
    s.confirms = driver::ConfirmLevel::acked;
    s.jobs_ok = 3;
    // Compared as text, because comparing JSON values would not notice a change in the order of
    // members. Without a job so far, last_job is written as null and not left out.
    EXPECT_EQ(serialize_printer_config(s).dump(),
              R"({"confirms":"acked","connect_timeout_ms":5000,"connected":false,"enabled":true,"enq":true,)"
              R"("head":1,"id":"p1","jet":1,"jobs_failed":0,"jobs_ok":3,"last_job":null,"origin":"config",)"
              R"("protocol":"markem_imaje","timeout_ms":3000,"transport":{"host":"h","kind":"tcp","port":9}})");
    s.origin = PrinterOrigin::runtime;
    s.last_job = LastJob{"t", "ok", "sent"};
    const auto written = serialize_printer_config(s);
    EXPECT_EQ(written.at("last_job"), nlohmann::json({{"ts", "t"}, {"status", "ok"}, {"detail", "sent"}}));
    EXPECT_EQ(written.at("origin"), "runtime");
    // The live members are keys no reader takes: the settings read back the same.
    EXPECT_EQ(PrinterConfig::from_json_value(written).value(), s.config);
    // The word must be the one confirm_level_word gives, so the API and the job log, which share
    // that function, name a level alike.
    for (auto level : {driver::ConfirmLevel::none, driver::ConfirmLevel::sent, driver::ConfirmLevel::acked,
                       driver::ConfirmLevel::printed}) {
        nlohmann::json object = nlohmann::json::object();
        serialize_confirm_level(level, object);
        EXPECT_EQ(object.at("confirms"), driver::confirm_level_word(level));
    }
}

}  // namespace
}  // namespace kelm::printer
