/*
 * Pins down how lookup definitions, rows and table data are read and written. Most tests pass one
 * text through read_both, which reads it directly and again by way of a parsed JSON value, then
 * expect equal records, or equal messages once the text position is cut off. A repeated member is
 * where the two ways part, since a parsed value can no longer show it. Later tests set strict test
 * case rows against lenient bundle rows and fix the exact text of both written forms.
 */
#include "release/lookup_forms.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace kelm::release {
namespace {

using nlohmann::json;

// The bundle's member that may be null.
struct BundleRows {
    // None for both null and a missing member. An empty vector is a separate state: a bundle that
    // carries lookup data, but for no tables.
    std::optional<std::vector<LookupTableData>> lookup_data;
};

}  // namespace
}  // namespace kelm::release

namespace kelm::core {
// The specialisation has to be in kelm::core and be declared before the first read of BundleRows
// is instantiated, hence the break between the two release blocks. BundleRows is local to this
// source file, so no other file can use this record.
template <>
struct RecordInfo<release::BundleRows> {
    using R = release::BundleRows;
    static constexpr std::string_view name = "Bundle";
    // Not marked `.required()`, which lets `{}` read as a bundle without rows.
    static inline const auto fields = FieldList{field("lookup_data", &R::lookup_data)};
};
}  // namespace kelm::core

namespace kelm::release {
namespace {

// Reads `text` both ways: as text, and as the value it parses into. A
// success must agree; a failure gives each message (the text one with its
// position cut off, so both can be compared).
template <class T>
struct BothWays {
    Result<T> from_text;
    Result<T> from_value;
};

template <class T>
BothWays<T> read_both(const std::string& text) {
    // json::parse throws on malformed JSON, so `text` must be valid syntax even in cases meant to
    // be refused; the refusal then comes from the record's rules and not from the parser.
    return {core::read_json_text<T>(text), core::read_json_value<T>(json::parse(text))};
}

std::string without_position(const std::string& message) {
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

// The accepted cases show where reading is lenient: unknown members are dropped, `Name` does not
// count as `name`, spaces and repeated columns are kept, and an array fills the fields in order
// with defaults for a missing tail. `["parks"]` still fails because the second field, `kind`, has
// no default. `{}` lacks both required fields, and the message names the first in field order.
TEST(LookupForms, DefinitionsReadTheSameFromTextAndFromAValue) {
    const struct {
        std::string text;
        std::optional<LookupSchema> read;  // none: refused with `message`
        // Empty for a refusal whose wording is not fixed here; the two readers must still agree on
        // it.
        std::string message;
    } cases[] = {
        {R"({"name":"outlets","kind":"codelist"})", LookupSchema{"outlets", LookupKind::codelist, "", "", {}}, ""},
        {R"({"kind":"xref","columns":["b","a","b"],"owner":"QRV","name":"xref_item"})",
         LookupSchema{"xref_item", LookupKind::xref, "", "QRV", {"b", "a", "b"}}, ""},
        {R"({"name":"parks","kind":"codelist","updated_at":0,"entries":3})",
         LookupSchema{"parks", LookupKind::codelist, "", "", {}}, ""},
        {R"({"Name":"parks","name":" p ","kind":"codelist"})", LookupSchema{" p ", LookupKind::codelist, "", "", {}},
         ""},
        {R"(["parks","codelist"])", LookupSchema{"parks", LookupKind::codelist, "", "", {}}, ""},
        {R"(["parks","xref","d","o",["c"]])", LookupSchema{"parks", LookupKind::xref, "d", "o", {"c"}}, ""},
        {R"({"name":"xref_guest","kind":"XREF"})", std::nullopt,
         "unknown variant `XREF`, expected `codelist` or `xref`"},
        {R"({"name":"parks"})", std::nullopt, "missing field `kind`"},
        {R"({"kind":"xref"})", std::nullopt, "missing field `name`"},
        {R"({})", std::nullopt, "missing field `name`"},
        {R"(["parks"])", std::nullopt, "invalid length 1, expected struct LookupSchema with 5 elements"},
        {R"([])", std::nullopt, "invalid length 0, expected struct LookupSchema with 5 elements"},
        {R"({"name":"parks","kind":"codelist","description":null})", std::nullopt, ""},
        {R"({"name":"parks","kind":"codelist","columns":["a",1]})", std::nullopt, ""},
        {R"(null)", std::nullopt, ""},
        {R"("parks")", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = read_both<LookupSchema>(c.text);
        if (c.read) {
            // ASSERT leaves the test on failure, so the dereferences below run only on results
            // that hold a record.
            ASSERT_TRUE(got.from_text.has_value()) << got.from_text.error().message;
            ASSERT_TRUE(got.from_value.has_value()) << got.from_value.error().message;
            EXPECT_EQ(*got.from_text, *c.read);
            EXPECT_EQ(*got.from_value, *c.read);
            continue;
        }
        ASSERT_FALSE(got.from_text.has_value());
        ASSERT_FALSE(got.from_value.has_value());
        // Needs its own check: without_position returns a message that has no position unchanged,
        // so the comparison below would still pass if the text reader stopped giving one.
        EXPECT_NE(got.from_text.error().message.find(" at line "), std::string::npos)
            << got.from_text.error().message;
        EXPECT_EQ(without_position(got.from_text.error().message), got.from_value.error().message);
        if (!c.message.empty()) EXPECT_EQ(got.from_value.error().message, c.message);
    }
}

// The text reader meets both `name` members and refuses the second. json::parse has already folded
// them into one and kept the last value, so the value reader sees a valid definition named
// "outlets".
TEST(LookupForms, AMemberTwiceIsRefusedOnlyInText) {
    const std::string text = R"({"name":"parks","kind":"codelist","name":"outlets"})";
    const auto from_text = core::read_json_text<LookupSchema>(text);
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(without_position(from_text.error().message), "duplicate field `name`");
    // Column 40 is the closing quote of the second `name`: the first member ends at column 15,
    // `kind` and its value take 17 to 33, and the repeated key takes 35 to 40.
    EXPECT_EQ(from_text.error().message, "duplicate field `name` at line 1 column 40");

    const auto from_value = core::read_json_value<LookupSchema>(json::parse(text));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
    EXPECT_EQ(from_value->name, "outlets");
}

// A row's own fields and the free keys under `values` follow different rules. An unknown
// `updated_ms` beside `key` is dropped, while `values` takes any name with any JSON value, nested
// or null. A key repeated inside `values` is no error even in text: `park` given as 1 and then as
// 2 reads as 2 both ways.
TEST(LookupForms, RowsAndTableDataReadTheSameBothWays) {
    const struct {
        std::string text;
        std::optional<LookupRow> read;
        std::string message;
    } rows[] = {
        {R"({"key":"pos:G-77"})", LookupRow{"pos:G-77", {}}, ""},
        {R"({"key":"k","values":{"park":1,"name":true,"park":2}})",
         LookupRow{"k", {{"name", json(true)}, {"park", json(2)}}}, ""},
        {R"({"key":"k","values":{"a":[1],"b":{"c":null}},"updated_ms":0})",
         LookupRow{"k", {{"a", json::array({1})}, {"b", json::object({{"c", nullptr}})}}}, ""},
        {R"(["k"])", LookupRow{"k", {}}, ""},
        {R"({"values":{"a":1}})", std::nullopt, "missing field `key`"},
        {R"([])", std::nullopt, "invalid length 0, expected struct LookupRow with 2 elements"},
        {R"({"key":"k","values":[]})", std::nullopt, ""},
        {R"({"key":null})", std::nullopt, ""},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.text);
        const auto got = read_both<LookupRow>(c.text);
        if (c.read) {
            ASSERT_TRUE(got.from_text.has_value()) << got.from_text.error().message;
            ASSERT_TRUE(got.from_value.has_value()) << got.from_value.error().message;
            EXPECT_EQ(*got.from_text, *c.read);
            EXPECT_EQ(*got.from_value, *c.read);
            continue;
        }
        ASSERT_FALSE(got.from_text.has_value());
        ASSERT_FALSE(got.from_value.has_value());
        EXPECT_EQ(without_position(got.from_text.error().message), got.from_value.error().message);
        if (!c.message.empty()) EXPECT_EQ(got.from_value.error().message, c.message);
    }

    // These cases are all refusals, so there is no expected record. `table` and `rows` are both
    // required: a table without rows has to say `"rows":[]`.
    const struct {
        std::string text;
        std::string message;
    } tables[] = {
        {R"({"rows":[]})", "missing field `table`"},
        {R"({"table":"parks"})", "missing field `rows`"},
        {R"(["parks"])", "invalid length 1, expected struct LookupTableData with 2 elements"},
        {R"({"table":"parks","rows":[5]})", ""},
    };
    for (const auto& c : tables) {
        SCOPED_TRACE(c.text);
        const auto got = read_both<LookupTableData>(c.text);
        ASSERT_FALSE(got.from_text.has_value());
        ASSERT_FALSE(got.from_value.has_value());
        EXPECT_EQ(without_position(got.from_text.error().message), got.from_value.error().message);
        if (!c.message.empty()) EXPECT_EQ(got.from_value.error().message, c.message);
    }
    // The positional form nests: the outer array is `table` then `rows`, and each inner one is
    // `key` then `values`, so "P1" becomes the key of the only row.
    const auto positional = read_both<LookupTableData>(R"(["parks",[["P1",{"name":"North"}]]])");
    ASSERT_TRUE(positional.from_text.has_value()) << positional.from_text.error().message;
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ(*positional.from_text, (LookupTableData{"parks", {LookupRow{"P1", {{"name", json("North")}}}}}));
    EXPECT_EQ(*positional.from_value, *positional.from_text);
}

// One row with a surplus `updated_ms` goes down both paths. As a test case it fails the whole
// read; in a bundle the member is dropped and the rest of the row is kept.
TEST(LookupForms, TestCaseRowsRefuseWhatBundleRowsDrop) {
    const std::string row = R"({"key":"pos:G-77","values":{"canonical_id":"GUEST-0001"},"updated_ms":0})";
    const LookupRow kept{"pos:G-77", {{"canonical_id", json("GUEST-0001")}}};

    const std::string case_text = R"({"xref_guest":[)" + row + "]}";
    // The explicit string_view picks the text overload. A std::string converts equally well to a
    // string_view and to a JSON value, so passing it as it is would be ambiguous.
    const auto from_text = read_case_lookups(std::string_view(case_text));
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(without_position(from_text.error().message), "unknown field `updated_ms`, expected `key` or `values`");
    const auto from_value = read_case_lookups(json::parse(case_text));
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().message, "unknown field `updated_ms`, expected `key` or `values`");

    // Strictness covers unknown members only: a row may still leave out `values`, and a table with
    // no rows keeps its entry. CaseLookups is an ordered map, so the order of tables in the text
    // does not affect the comparison.
    const auto plain = read_case_lookups(json::parse(R"({"xref_guest":[{"key":"pos:G-77"}],"parks":[]})"));
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(*plain, (CaseLookups{{"parks", {}}, {"xref_guest", {LookupRow{"pos:G-77", {}}}}}));

    const std::string bundle_text = R"({"lookup_data":[{"table":"xref_guest","rows":[)" + row + "]}]}";
    const auto bundle = read_both<BundleRows>(bundle_text);
    ASSERT_TRUE(bundle.from_text.has_value()) << bundle.from_text.error().message;
    ASSERT_TRUE(bundle.from_value.has_value()) << bundle.from_value.error().message;
    const std::vector<LookupTableData> expected{{"xref_guest", {kept}}};
    // An optional equals a plain vector only when it holds one, so this also proves that the
    // member was read as present.
    EXPECT_EQ(bundle.from_text->lookup_data, expected);
    EXPECT_EQ(bundle.from_value->lookup_data, expected);
    EXPECT_EQ(core::to_json_text(lookup_data_canonical(expected)),
              R"([{"rows":[{"key":"pos:G-77","values":{"canonical_id":"GUEST-0001"}}],"table":"xref_guest"}])");
}

TEST(LookupForms, NullLookupDataCarriesNoRowsLikeAnAbsentOne) {
    for (const std::string text : {R"({"lookup_data":null})", R"({})"}) {
        SCOPED_TRACE(text);
        const auto got = read_both<BundleRows>(text);
        ASSERT_TRUE(got.from_text.has_value()) << got.from_text.error().message;
        ASSERT_TRUE(got.from_value.has_value()) << got.from_value.error().message;
        EXPECT_FALSE(got.from_text->lookup_data.has_value());
        EXPECT_FALSE(got.from_value->lookup_data.has_value());
        // Written back, a bundle without rows has no member at all.
        json bundle = json::object();
        // `lookups` is written even for an empty list, whereas lookup data is written only when
        // the optional holds a value. Both inputs therefore end as the same text.
        ASSERT_TRUE(write_lookups_member(bundle, {}));
        if (got.from_value->lookup_data) ASSERT_TRUE(write_lookup_data_member(bundle, *got.from_value->lookup_data));
        EXPECT_EQ(core::to_json_text(bundle), R"({"lookups":[]})");
    }
}

TEST(LookupForms, CanonicalAndFieldOrderWriting) {
    const LookupSchema parks{
        "parks", LookupKind::codelist, "Parks: park code -> name and legal entity.", "QRV", {"name", "entity"}};
    // Only member names are sorted. The columns keep their list order, with "name" ahead of
    // "entity".
    EXPECT_EQ(core::to_json_text(lookup_schema_canonical(parks)),
              R"({"columns":["name","entity"],"description":"Parks: park code -> name and legal entity.",)"
              R"("kind":"codelist","name":"parks","owner":"QRV"})");
    EXPECT_EQ(lookup_schema_field_order_text(parks),
              R"({"name":"parks","kind":"codelist","description":"Parks: park code -> name and legal entity.",)"
              R"("owner":"QRV","columns":["name","entity"]})");

    // Members it does not know are dropped; empty members are still written.
    auto read = core::read_json_text<LookupSchema>(R"({"name":"outlets","kind":"codelist","entries":3})");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(core::to_json_text(lookup_schema_canonical(*read)),
              R"({"columns":[],"description":"","kind":"codelist","name":"outlets","owner":""})");
    // "cost_centre" would sort first but stays last in both forms. Empty `description` and `owner`
    // are written out as empty strings, not left out.
    const LookupSchema outlets{"outlets", LookupKind::xref, "", "", {"name", "park", "cost_centre"}};
    EXPECT_EQ(core::to_json_text(lookup_schema_canonical(outlets)),
              R"({"columns":["name","park","cost_centre"],"description":"","kind":"xref","name":"outlets","owner":""})");
    EXPECT_EQ(lookup_schema_field_order_text(outlets),
              R"({"name":"outlets","kind":"xref","description":"","owner":"","columns":["name","park","cost_centre"]})");
}

// The array form may be too short, as `["parks","codelist"]` is accepted elsewhere, but not too
// long: a definition has five fields and "extra" is a sixth element.
TEST(LookupForms, SurplusPositionalElementsAreRefusedBothWays) {
    // Only the refusal is fixed; each front end words it its own way.
    const auto got = read_both<LookupSchema>(R"(["parks","codelist","","",[],"extra"])");
    EXPECT_FALSE(got.from_text.has_value());
    EXPECT_FALSE(got.from_value.has_value());
}

// The first definition is valid, yet no partial list comes back: the unknown kind in the second
// one turns the whole result into an error.
TEST(LookupForms, AListFailsWholeOnOneBadDefinition) {
    const auto got = read_both<std::vector<LookupSchema>>(
        R"([{"name":"parks","kind":"codelist"},{"name":"outlets","kind":"list"}])");
    ASSERT_FALSE(got.from_text.has_value());
    ASSERT_FALSE(got.from_value.has_value());
    EXPECT_EQ(got.from_value.error().message, "unknown variant `list`, expected `codelist` or `xref`");
    // The path leads from the root to the bad member, with list positions counted from zero, so
    // `[1]` is the second definition.
    EXPECT_EQ(got.from_value.error().path, "[1].kind");
}

}  // namespace
}  // namespace kelm::release
