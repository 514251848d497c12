#include "printer/drivers/text_plan.hpp"

#include <gtest/gtest.h>

namespace kelm::printer::drivers {
namespace {

using driver::JobPlan;
using link::PrinterError;
using link::PrinterErrorKind;

proto::TemplateSet templates() {
    proto::TemplateSet t;
    t.select = "SEL {message}";
    t.data = "{BATCH:10}{WEIGHT:>7}";
    t.counter = "CNT {counter}";
    t.status = "STATUS?";
    return t;
}

TEST(TextPlan, PlansSelectDataCounterInOrder) {
    const JobPlan job{{{"BATCH", "L42"}, {"WEIGHT", "12.5"}}, "P1", driver::CounterSet{"0042"}};
    auto plan = text_template_plan(templates(), job);
    ASSERT_TRUE(plan) << plan.error().message;
    const std::vector<PlannedCommand> expected = {
        {"SEL P1", "select message P1"}, {"L42          12.5", "set 2 field(s)"}, {"CNT 0042", "set counter"}};
    EXPECT_EQ(*plan, expected);

    auto reset = text_template_plan(templates(), JobPlan{{}, std::nullopt, driver::CounterReset{}});
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, (std::vector<PlannedCommand>{{"CNT reset", "reset counter"}}));
    EXPECT_EQ(text_template_plan(templates(), JobPlan{})->size(), 0u);
}

TEST(TextPlan, LookupTakesJobThenDefaults) {
    auto t = templates();
    t.data = "{LOT}|{message}|{counter}";
    t.defaults = {{"LOT", "X1"}, {"message", "never"}};
    // A field named like a reserved placeholder never reaches it.
    const JobPlan job{{{"counter", "9"}, {"message", "no"}}, "M", driver::CounterReset{}};
    auto plan = text_template_plan(t, job);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ((*plan)[1].bytes, "X1|M|reset");
}

TEST(TextPlan, RefusalsBeforeRendering) {
    auto no_data = templates();
    no_data.data.reset();
    auto lot = templates();
    lot.data = "{LOT}";
    auto msg = templates();
    msg.data = "{message}";
    struct Case {
        proto::TemplateSet set;
        JobPlan job;
        std::string error;
    };
    const Case cases[] = {
        {no_data, JobPlan{{{"A", "1"}}, "P1", {}}, "job needs data but this printer has no 'data' template"},
        {lot, JobPlan{{{"A", "1"}}, std::nullopt, {}}, "data template: unknown placeholder {LOT}"},
        {msg, JobPlan{{{"A", "1"}}, std::nullopt, {}}, "data template: unknown placeholder {message}"},
        {templates(), JobPlan{{{"NAME", "a\tb"}}, std::nullopt, {}},
         "field 'NAME': character 0x09 is not allowed (printable ASCII only)"},
        {templates(), JobPlan{{}, "P\xC3\xA9", {}}, "message: character 0xC3 is not allowed (printable ASCII only)"},
        // The value checks come before any template is looked at.
        {no_data, JobPlan{{}, std::nullopt, driver::CounterSet{"12a"}}, "counter value '12a' must be digits"},
    };
    for (const auto& c : cases) {
        auto plan = text_template_plan(c.set, c.job);
        ASSERT_FALSE(plan) << c.error;
        EXPECT_EQ(plan.error(), (PrinterError{PrinterErrorKind::invalid, c.error}));
    }
}

TEST(TextPlan, StatusTemplateRendersWithoutValues) {
    auto t = templates();
    EXPECT_EQ(render_status_template(t).value(), std::optional<std::string>("STATUS?"));
    t.status = "STATUS {x}";
    EXPECT_EQ(render_status_template(t).error().message, "status template: unknown placeholder {x}");
    t.status = "{{S}}";
    EXPECT_EQ(render_status_template(t).value(), std::optional<std::string>("{S}"));
    t.status.reset();
    EXPECT_EQ(render_status_template(t).value(), std::nullopt);
}

}  // namespace
}  // namespace kelm::printer::drivers
