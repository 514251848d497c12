/*
 * Pins the exact JSON text of the report conversions and the side lists that
 * `case_sides_from_json` reads or refuses. The conversion tests build values by hand, convert them
 * and compare the text from `core::to_json_text`, so one comparison covers key order, number form
 * and nulls. The side test runs a table of texts through the reader. The tests share no state
 * beyond two constants.
 */
#include "flow/reconcile/report_forms.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "flow/reconcile/case_sides.hpp"

namespace kelm::pipeline::reconcile {
namespace {

// NaN and infinity have no JSON number form, so they stand in for amounts that must come out as
// null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ReconcileForms, ExceptionsAndSidesWithAbsentOrNonFiniteAmountsAsNull) {
    struct Case {
        Exception exception;
        const char* json;
    };
    // The rows cover amounts that are all present, absent ones, and optionals that hold a value
    // which is NaN or infinite. The last kind must give null just as an empty optional does.
    const Case cases[] = {
        {{ExceptionKind::amount_mismatch, "k1", 10.0, 12.5, 2.5},
         R"({"difference":2.5,"key":"k1","kind":"amount_mismatch","left_amount":10.0,"right_amount":12.5})"},
        {{ExceptionKind::missing_left, "k2", std::nullopt, 3.0, std::nullopt},
         R"({"difference":null,"key":"k2","kind":"missing_left","left_amount":null,"right_amount":3.0})"},
        {{ExceptionKind::missing_right, "k3", kNaN, -kInf, kInf},
         R"({"difference":null,"key":"k3","kind":"missing_right","left_amount":null,"right_amount":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::to_json_text(exceptions_to_json({c.exception})), std::string("[") + c.json + "]");
    // No exceptions gives an empty array, not null.
    EXPECT_EQ(core::to_json_text(exceptions_to_json({})), "[]");

    EXPECT_EQ(core::to_json_text(side_summary_to_json({"POS", 3, 150.5})),
              R"({"count":3,"label":"POS","total":150.5})");
    // Only the total turns to null; the count of 0 is still written as a number.
    EXPECT_EQ(core::to_json_text(side_summary_to_json({"POS", 0, kNaN})), R"({"count":0,"label":"POS","total":null})");
}

TEST(ReconcileForms, TheWholeReportInKeyOrder) {
    ReconcileReport report;
    report.id = 7;
    report.name = "pos-vs-bank";
    report.day = "2026-03-02";
    report.created_at = "2026-03-03T01:00:00Z";
    report.ok = false;
    report.tolerance = 0.01;
    report.left = {"POS", 2, 20.0};
    // The infinite total checks that null also replaces it inside the nested side object. The
    // counters not set here, such as `missing_left`, are expected as their default 0.
    report.right = {"Bank", 1, kInf};
    report.exceptions = {{ExceptionKind::missing_right, "k", 5.0, std::nullopt, std::nullopt}};
    report.matched = 1;
    report.missing_right = 1;
    report.truncated = true;
    EXPECT_EQ(core::to_json_text(reconcile_report_to_json(report)),
              R"({"amount_mismatch":0,"created_at":"2026-03-03T01:00:00Z","day":"2026-03-02",)"
              R"("exceptions":[{"difference":null,"key":"k","kind":"missing_right","left_amount":5.0,)"
              R"("right_amount":null}],"id":7,"left":{"count":2,"label":"POS","total":20.0},"matched":1,)"
              R"("missing_left":0,"missing_right":1,"name":"pos-vs-bank","ok":false,)"
              R"("right":{"count":1,"label":"Bank","total":null},"tolerance":0.01,"truncated":true})");
    // The stored exception list keeps its own member order.
    EXPECT_EQ(exceptions_json(report.exceptions),
              R"([{"kind":"missing_right","key":"k","left_amount":5.0,"right_amount":null,"difference":null}])");
}

TEST(CaseSidesFromJson, ObjectsOrThreeElementArrays) {
    using Sides = std::vector<CaseSide>;
    struct Case {
        const char* text;
        std::optional<Sides> expected;
    };
    // Objects may have their keys in any order and carry extra ones, and both forms may mix in one
    // list. An array needs exactly three strings; a missing, null or repeated key refuses the
    // whole text.
    const Case cases[] = {
        {R"([{"ledger":"pos","side":"left","label":"POS","x":1}])", Sides{{"pos", "left", "POS"}}},
        {R"([["bank","right","Bank"],{"label":"POS","side":"left","ledger":"pos"}])",
         Sides{{"bank", "right", "Bank"}, {"pos", "left", "POS"}}},
        {"[]", Sides{}},
        {R"([{"ledger":"pos","side":"left"}])", std::nullopt},
        {R"([["pos","left"]])", std::nullopt},
        {R"([["pos","left","POS","x"]])", std::nullopt},
        {R"([{"ledger":"pos","side":"left","label":null}])", std::nullopt},
        {R"([{"ledger":"pos","ledger":"p","side":"left","label":"L"}])", std::nullopt},
        {R"([["pos",1,"POS"]])", std::nullopt},
        {R"({"ledger":"pos"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = case_sides_from_json(c.text);
        // `std::nullopt` stands for a refusal. The empty `Sides{}` expected for "[]" is a success
        // with no sides.
        if (!c.expected) {
            EXPECT_FALSE(read) << c.text;
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
        EXPECT_EQ(*read, *c.expected) << c.text;
    }
}

}  // namespace
}  // namespace kelm::pipeline::reconcile
