/*
 * Pins down how a side's settings are read and written, and how `check_reconcile_side` turns them
 * into a checked side or a refusal. The first test drives the generic reader and writer; the other
 * two build specs in memory with small helpers, so absent and blank members reach the check
 * exactly as written in the case. Accepted specs are compared as a whole, variant kind included.
 * Refused ones are compared by full message text, so rewording a message in the check means
 * changing its rows here.
 */
#include "nodes/reconcile/reconcile_side.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::reconcile {
namespace {

using namespace core::test_support;

// Each pair is an input and the text expected once it is read and written back. Null and absent
// members end up the same, so both the all-null object and `{}` give `{}`. In the list form a
// position stands for a declared field: the two leading nulls skip `ledger` and `side`, and a list
// of two leaves the other four empty.
TEST(SideSpec, ReadsJsonAndYamlAlikeAndWritesOnlyWhatWasGiven) {
    expect_value_round_trips<SideSpec>({
        {R"({"ledger":"payments","side":"doku"})", R"({"ledger":"payments","side":"doku"})"},
        {R"({"from":"rows","key":"id","amount":"amt","label":"Bank","other":1})",
         R"({"amount":"amt","from":"rows","key":"id","label":"Bank"})"},
        {R"({"ledger":null,"side":null,"from":null,"key":null,"amount":null,"label":null})", R"({})"},
        {R"({})", R"({})"},
        {R"(["payments","doku"])", R"({"ledger":"payments","side":"doku"})"},
        {R"([null,null,"rows","id","amt","Bank"])", R"({"amount":"amt","from":"rows","key":"id","label":"Bank"})"},
    });
    // A fault inside a member is prefixed with that member's name; a fault of the whole value is
    // not. The list of seven nulls is one longer than the six declared fields, and there the two
    // formats word the refusal differently, hence the joined `JSON: ... | YAML: ...` text.
    expect_json_and_yaml_errors<SideSpec>({
        {R"({"ledger":"a","ledger":"b"})", "duplicate field `ledger`"},
        {R"({"from":["rows"]})", "from: invalid type: sequence, expected a string"},
        {R"({"label":true})", "label: invalid type: boolean `true`, expected a string"},
        {R"([null,null,null,null,null,null,null])",
         "JSON: trailing characters | YAML: invalid length 7, expected fewer elements in array"},
        {R"("payments")", "invalid type: string \"payments\", expected struct SideSpec"},
    });
}

// Takes optionals because absent and blank are different inputs: with side `doku`, a missing
// ledger gives "needs both", while a ledger of one space fails the name rule.
SideSpec ledger_spec(std::optional<std::string> ledger, std::optional<std::string> side) {
    SideSpec s;
    s.ledger = std::move(ledger);
    s.side = std::move(side);
    return s;
}

// `amount` may be left out, as a record side is complete with `from` and `key`.
SideSpec record_spec(std::optional<std::string> from, std::optional<std::string> key,
                     std::optional<std::string> amount = std::nullopt) {
    SideSpec s;
    s.from = std::move(from);
    s.key = std::move(key);
    s.amount = std::move(amount);
    return s;
}

// Works on its own copy, so it can wrap another helper's result. It sets `ledger` without `side`,
// which is already enough to make a record side mixed.
SideSpec with_ledger(SideSpec s, std::string ledger) {
    s.ledger = std::move(ledger);
    return s;
}

// Sets the label as given, untrimmed, leaving the trimming to the check.
SideSpec labelled(SideSpec s, std::string label) {
    s.label = std::move(label);
    return s;
}

// The cases run with `right` as the default label, so an expected label of `right` shows that
// neither a label nor a side name was used.
TEST(CheckReconcileSide, GivesTheSideAndItsLabel) {
    struct Case {
        const char* what;
        SideSpec spec;
        CheckedSide expected;
    };
    const Case cases[] = {
        {"a ledger side is called by its side name",
         ledger_spec("payments", "doku"),
         {LedgerSide{"payments", "doku"}, "doku"}},
        {"a blank label counts as none",
         labelled(ledger_spec("payments", "doku"), "  "),
         {LedgerSide{"payments", "doku"}, "doku"}},
        {"a label is trimmed",
         labelled(ledger_spec("payments", "doku"), " DOKU pay "),
         {LedgerSide{"payments", "doku"}, "DOKU pay"}},
        {"a record side takes the default label",
         record_spec("bank.rows", "ref"),
         {RecordSide{"bank.rows", "ref", std::nullopt}, "right"}},
        {"record paths are trimmed",
         record_spec(" bank.rows ", " ref ", " amt "),
         {RecordSide{"bank.rows", "ref", "amt"}, "right"}},
        {"a blank amount counts as none",
         record_spec("rows", "id", " "),
         {RecordSide{"rows", "id", std::nullopt}, "right"}},
        {"ledger members on a record side are blank",
         labelled(record_spec("rows", "id"), "bank"),
         {RecordSide{"rows", "id", std::nullopt}, "bank"}},
    };
    for (const auto& c : cases) {
        auto r = check_reconcile_side(c.spec, "right", "right");
        // Stops at the first refusal, since the next line reads the value of `r`.
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.what;
    }
    // Blank ledger members beside a record side do not make it mixed.
    SideSpec with_blanks = with_ledger(record_spec("rows", "id"), " ");
    // Together with the ledger of one space this covers both forms of blank, empty and whitespace.
    with_blanks.side = "";
    ASSERT_TRUE(check_reconcile_side(with_blanks, "left", "left"));
    // Labels are counted in characters: 64 of them pass even when they take more bytes.
    std::string wide;
    // U+00E9 takes two bytes in UTF-8, so the label is 64 characters but 128 bytes; a limit
    // counted in bytes would refuse it.
    for (int i = 0; i < 64; ++i) wide += "\u00e9";
    auto r = check_reconcile_side(labelled(ledger_spec("p", "s"), wide), "left", "left");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->label, wide);
}

// Specs with two faults fix the order of the checks: an empty spec with a label of 65 characters
// has no kind either, yet the label is what gets reported. Blanks weigh differently by kind. Two
// blank ledger members count as no side at all, one blank beside a filled one is a bad name, and a
// blank `from` counts as missing.
TEST(CheckReconcileSide, RefusesInOrder) {
    // Shared tail of the name messages; the cases add the member in front and the refused text
    // behind it, quoted as it was given, spaces included.
    const std::string name_rule = "must be 1-64 characters of letters, digits, '-', '_' or '.'";
    struct Case {
        const char* what;
        SideSpec spec;
        std::string message;
    };
    // Paths are trimmed before they are checked, so ` .id` is reported as `.id`, unlike ledger
    // names, which are quoted untrimmed.
    const Case cases[] = {
        {"a label of 65 characters", labelled(ledger_spec("p", "s"), std::string(65, 'x')),
         "`left.label` is longer than 64 characters"},
        {"the label is checked before the kind", labelled(SideSpec{}, std::string(65, 'x')),
         "`left.label` is longer than 64 characters"},
        {"ledger and record members", with_ledger(record_spec("rows", "id"), "payments"),
         "`left` mixes a ledger side (`ledger`+`side`) with a record side (`from`+`key`): use one"},
        {"only a label", labelled(SideSpec{}, "bank"),
         "`left` needs a ledger side (`ledger` + `side`) or a record side (`from` + `key`)"},
        {"only blanks", ledger_spec(" ", "\t"),
         "`left` needs a ledger side (`ledger` + `side`) or a record side (`from` + `key`)"},
        {"an amount alone", record_spec(std::nullopt, std::nullopt, "amt"),
         "`left` needs a ledger side (`ledger` + `side`) or a record side (`from` + `key`)"},
        {"a ledger without side", ledger_spec("payments", std::nullopt), "`left` needs both `ledger` and `side`"},
        {"a side without ledger", ledger_spec(std::nullopt, "doku"), "`left` needs both `ledger` and `side`"},
        {"a blank ledger name", ledger_spec(" ", "doku"), "`left.ledger` " + name_rule + " (got ' ')"},
        {"a ledger name with a blank", ledger_spec("pay ments", "doku"),
         "`left.ledger` " + name_rule + " (got 'pay ments')"},
        {"a side name of 65 characters", ledger_spec("payments", std::string(65, 's')),
         "`left.side` " + name_rule + " (got '" + std::string(65, 's') + "')"},
        {"an empty side name", ledger_spec("payments", ""), "`left.side` " + name_rule + " (got '')"},
        {"a record side without key", record_spec("rows", std::nullopt),
         "`left` needs both `from` (the array) and `key`"},
        {"a record side with a blank from", record_spec(" ", "id"), "`left` needs both `from` (the array) and `key`"},
        {"a from path with a doubled dot", record_spec("bank..rows", "id"),
         "`left.from`: 'bank..rows' is not a dot-path like `order.cost_centre`"},
        {"a key path with a leading dot", record_spec("rows", " .id"),
         "`left.key`: '.id' is not a dot-path like `order.cost_centre`"},
        {"an amount path with a trailing dot", record_spec("rows", "id", "amt."),
         "`left.amount`: 'amt.' is not a dot-path like `order.cost_centre`"},
    };
    for (const auto& c : cases) {
        auto r = check_reconcile_side(c.spec, "left", "left");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::reconcile
