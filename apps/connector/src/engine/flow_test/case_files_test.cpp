// The case files of a layout's tests directory as the loader reads them, and
// the subset matcher's verdicts and messages.
#include "engine/flow_test/case_files.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/flow_test/subset_match.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::flow_test {
namespace {

using nlohmann::json;
using secrets::testing::TempDir;

// The stream is a temporary, so it flushes and closes at the end of the statement and the loader
// then reads the whole text. It creates no directories: the parent has to exist first, as `sub`
// does before `sub/c.json` is written.
void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// "label|name|source" of a case, "label|name|!message" of a failing item.
std::vector<std::string> items(const std::vector<LoadedCase>& loaded) {
    std::vector<std::string> out;
    // `failure()` is dereferenced only when `loaded()` gives nothing, so an item has to hold one
    // of the two.
    for (const auto& c : loaded)
        out.push_back(c.file + "|" + c.name + "|" + (c.loaded() ? c.loaded()->source : "!" + *c.failure()));
    return out;
}

// A failed load is recorded as a test failure and then becomes an empty list, so the caller's
// comparison fails too instead of reading an absent value.
std::vector<std::string> load(const TempDir& dir) {
    auto loaded = load_test_cases(dir.path());
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    return loaded ? items(*loaded) : std::vector<std::string>{};
}

TEST(TestCaseFiles, OnlyJsonFilesDirectlyInTheDirectoryOtherThanVarsInByteOrder) {
    TempDir dir;
    write(dir / "b.json", R"({"source":"s2"})");
    write(dir / "a.json", R"({"source":"s1"})");
    write(dir / "B.json", R"({"source":"s0"})");
    write(dir / "vars.json", R"({"A":"1"})");
    write(dir / "notes.txt", R"({"source":"x"})");
    write(dir / "x.JSON", R"({"source":"x"})");
    // A leading dot belongs to the stem in std::filesystem, so the path `.json` has an empty
    // extension and is not a case file.
    write(dir / ".json", R"({"source":"x"})");
    // A directory is left out even when its name ends in .json, and the loader does not descend
    // into `sub`.
    std::filesystem::create_directory(dir / "d.json");
    std::filesystem::create_directory(dir / "sub");
    write(dir / "sub" / "c.json", R"({"source":"x"})");
    // A link to a case file elsewhere is followed.
    TempDir elsewhere;
    write(elsewhere / "linked.json", R"({"source":"s3"})");
    std::filesystem::create_symlink(elsewhere / "linked.json", dir / "l.json");
    // Bytes decide the order: `B` is 0x42 and comes before `a`, 0x61, where an order blind to case
    // would put it next to `b`. The link is labelled by its own name `l`, not by the name of its
    // target.
    EXPECT_EQ(load(dir), (std::vector<std::string>{"tests/B.json|B|s0", "tests/a.json|a|s1", "tests/b.json|b|s2",
                                                   "tests/l.json|l|s3"}));
}

// A lone case takes the stem, whether it is a bare object or the one element of an array. Several
// cases in a file take the stem and a position counted from 1, such as `orders#1`, and a name of
// their own wins over both.
TEST(TestCaseFiles, NamesComeFromTheNameTheStemOrThePosition) {
    TempDir dir;
    write(dir / "one.json", R"({"source":"s"})");
    write(dir / "orders.json", R"([{"source":"a"},{"source":"b","name":"named"},{"source":"c","name":7},
                                   {"source":"d","name":""}])");
    write(dir / "single.json", R"([{"source":"s"}])");
    // A key such as `title` beside `cases` is tolerated in the wrapping object. A `source` beside
    // `cases` is different: it makes the object a case, as `c_both.json` shows in a later test.
    write(dir / "wrapped.json", R"({"title":"ignored","cases":[{"source":"x"},{"source":"y"}]})");
    // An empty list of cases, bare or wrapped, gives no item and no failure. That is why seven
    // files yield nine items: one each from `a.b`, `one` and `single`, four from `orders` and two
    // from `wrapped`.
    write(dir / "empty.json", R"([])");
    write(dir / "none.json", R"({"cases":[]})");
    write(dir / "a.b.json", R"({"source":"s"})");
    // A name that is no string still names nothing: the position does, and
    // the case fails on its type.
    const auto got = load(dir);
    // The size is asserted, not just expected, because the indexing below would run past the end
    // of a shorter list.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0], "tests/a.b.json|a.b|s");
    EXPECT_EQ(got[1], "tests/one.json|one|s");
    EXPECT_EQ(got[2], "tests/orders.json|orders#1|a");
    EXPECT_EQ(got[3], "tests/orders.json|named|b");
    EXPECT_TRUE(got[4].starts_with("tests/orders.json|orders#3|!tests/orders.json: case 'orders#3': ")) << got[4];
    // The empty string is still a string and counts as a name given, so there is no fallback to
    // `orders#4`.
    EXPECT_EQ(got[5], "tests/orders.json||d");
    EXPECT_EQ(got[6], "tests/single.json|single|s");
    EXPECT_EQ(got[7], "tests/wrapped.json|wrapped#1|x");
    EXPECT_EQ(got[8], "tests/wrapped.json|wrapped#2|y");
}

// A file name that is not UTF-8 is shown with U+FFFD for each ill-formed
// part, surrogates and overlong forms too, so that a report can carry it.
TEST(TestCaseFiles, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
    // In the first three rows every byte of the ill-formed part gets its own replacement
    // character: three, two and four of them. The last row is well-formed and has to come through
    // unchanged.
    const struct {
        const char* stem;
        const char* shown;
    } cases[] = {
        {"a\xED\xA0\x80", "a\uFFFD\uFFFD\uFFFD"},
        {"a\xC0\xAF", "a\uFFFD\uFFFD"},
        {"a\xF4\x90\x80\x80", "a\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"caf\xC3\xA9", "caf\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // A fresh directory for each row keeps the earlier files out, so one item is expected
        // every time.
        TempDir dir;
        // The stem goes into the path as raw bytes, so this test needs a file system that accepts
        // names that are not UTF-8, as the common Linux ones do.
        write(dir / (std::string(c.stem) + ".json"), R"({"source":"s"})");
        const auto got = load(dir);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::string("tests/") + c.shown + ".json|" + c.shown + "|s");
    }
}

TEST(TestCaseFiles, ACaseOfAWrongTypeNamesTheFieldAtFault) {
    // This local type hides, within this test, the `Case` that the later tests read.
    struct Case {
        const char* text;
        const char* failure;
    };
    // Each failure is only a prefix, which leaves the wording after the field path open. The path
    // includes array positions counted from 0: a count of -1 in the first effect is reported at
    // `expected.sink_effects[0].count`.
    const Case cases[] = {
        {R"({"source":1})", "tests/c.json: case 'c': source: "},
        {R"({"source":"s","expected":{"failed":"no"}})", "tests/c.json: case 'c': expected.failed: "},
        {R"({"source":"s","expected":{"sink_effects":[{"sink":"push","count":-1}]}})",
         "tests/c.json: case 'c': expected.sink_effects[0].count: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        write(dir / "c.json", c.text);
        const auto got = load_test_cases(dir.path());
        // The load succeeds although its only case is faulty, since the fault belongs to the item
        // and not to the result as a whole.
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 1u);
        ASSERT_TRUE((*got)[0].failure());
        EXPECT_TRUE((*got)[0].failure()->starts_with(c.failure)) << *(*got)[0].failure();
    }
}

// The letters `a_` to `g_` in front of the file names fix the order of the items, so that `l[0]`
// to `l[6]` below line up with the writes. A new file needs a prefix that keeps this order, or the
// indexes have to move.
TEST(TestCaseFiles, AFaultyFileOrCaseIsAnItemAndTheOthersStillLoad) {
    TempDir dir;
    write(dir / "a_broken.json", "{\"source\": ");
    write(dir / "b_cases.json", R"({"cases":{"source":"s1"}})");
    // With `source` present the object is read as a single case and not as a wrapper, so it is
    // `cases` that gets reported as the unknown field.
    write(dir / "c_both.json", R"({"cases":[],"source":"s1"})");
    write(dir / "d_nosource.json", R"({"input":{}})");
    write(dir / "e_unknown.json", R"({"source":"s","expected":{"nodes":{},"extra":1}})");
    write(dir / "f_good.json", R"({"source":"s","input":{"v":1},"lookups":{"t":[{"key":"k"}]},
                                  "expected":{"failed":false,"sink_effects":[{"sink":"push","count":0}]}})");
    write(dir / "g_row.json", R"({"source":"s","lookups":{"t":[{"key":"k","other":1}]}})");
    auto loaded = load_test_cases(dir.path());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 7u);
    const auto& l = *loaded;
    EXPECT_EQ(l[0].name, "a_broken");
    ASSERT_TRUE(l[0].failure());
    EXPECT_TRUE(l[0].failure()->starts_with("tests/a_broken.json: ")) << *l[0].failure();
    // Text that does not parse has to keep the position of the error in its message.
    EXPECT_NE(l[0].failure()->find("line 1"), std::string::npos) << *l[0].failure();
    EXPECT_EQ(*l[1].failure(), "tests/b_cases.json: `cases` must be an array");
    EXPECT_EQ(*l[2].failure(), "tests/c_both.json: case 'c_both': unknown field `cases`, expected one of `name`, "
                               "`source`, `input`, `lookups`, `expected`")
        << *l[2].failure();
    EXPECT_EQ(*l[3].failure(), "tests/d_nosource.json: case 'd_nosource': missing field `source`");
    ASSERT_TRUE(l[4].failure());
    EXPECT_TRUE(l[4].failure()->starts_with("tests/e_unknown.json: case 'e_unknown': expected: unknown field `extra`"))
        << *l[4].failure();
    ASSERT_TRUE(l[5].loaded()) << *l[5].failure();
    const Case& good = *l[5].loaded();
    EXPECT_EQ(good.input, json({{"v", 1}}));
    // A lookup row may consist of its key alone and then has no values.
    ASSERT_EQ(good.lookups.at("t").size(), 1u);
    EXPECT_TRUE(good.lookups.at("t")[0].values.empty());
    // `failed` is optional, and an empty optional does not equal false, so this also proves that
    // the field was set. The count of 0 below has to survive in the same way: the case runner
    // takes 0 as "no match allowed" and an absent count as "at least one".
    EXPECT_EQ(good.expected.failed, false);
    ASSERT_EQ(good.expected.sink_effects.size(), 1u);
    EXPECT_EQ(good.expected.sink_effects[0].count, 0u);
    ASSERT_TRUE(l[6].failure());
    EXPECT_NE(l[6].failure()->find("unknown field `other`"), std::string::npos) << *l[6].failure();
}

// Each record may also be written as an array with its fields by position. In the inner
// `["a","push",null,2]` the sink is `push`, the record is null and the count is 2.
TEST(TestCaseFiles, TheArrayFormOfEachRecord) {
    const auto read = core::read_json_value<Case>(
        json::parse(R"(["n","s",{"v":1},{"t":[["k",{"c":1}]]},[{"a":"ok"},{},[["a","push",null,2]],true]])"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->name, "n");
    EXPECT_EQ(read->lookups.at("t")[0].values.at("c"), 1);
    EXPECT_EQ(read->expected.nodes.at("a"), "ok");
    ASSERT_EQ(read->expected.sink_effects.size(), 1u);
    EXPECT_EQ(read->expected.sink_effects[0].sink, "push");
    // A null in the place of an optional field reads as absent, which lets a later field be given
    // without the earlier one.
    EXPECT_FALSE(read->expected.sink_effects[0].record);
    EXPECT_EQ(read->expected.sink_effects[0].count, 2u);
    EXPECT_EQ(read->expected.failed, true);
    // Trailing fields with a default may be left off.
    const auto short_form = core::read_json_value<Case>(json::parse(R"([null,"s"])"));
    ASSERT_TRUE(short_form) << short_form.error().message;
    // The null held the place of the name so that `source` could come second, and `input` was
    // never reached.
    EXPECT_FALSE(short_form->input);
}

TEST(TestCaseFiles, AnUnlistableDirectoryFailsTheWholeLoad) {
    TempDir dir;
    // The path is only composed here and never created, so listing it fails.
    const auto missing = dir / "tests";
    const auto loaded = load_test_cases(missing);
    ASSERT_FALSE(loaded);
    // The message starts with the path as it was passed in, without the `tests/` label of the
    // items, and ends with the system's text for a missing path.
    EXPECT_EQ(loaded.error().message, missing.string() + ": No such file or directory");
}

TEST(SubsetMatch, VerdictsAndMessages) {
    // Rendered as JSON this is longer than 100 characters, so the last row expects a cut: the
    // opening quote and 99 letters, then the ellipsis.
    const std::string long_text(120, 'x');
    struct Row {
        const char* expected;
        std::string actual;
        // Absent when the two values match.
        std::optional<std::string> message;
    };
    // Numbers compare by value, so 1 meets 1.0, but a number never meets a boolean. Objects may
    // have extra keys and arrays extra elements at the end, while elements compare by position:
    // `[2]` against `[1,2]` fails at `p[0]`. `$exact` takes effect only as the JSON value true,
    // not as 1 or "true". It then also covers an array held directly by that object, but not one
    // inside a nested object.
    const std::vector<Row> rows = {
        {R"({"a":1})", R"({"a":1.0,"b":2})", std::nullopt},
        {R"({"a":1})", R"({"b":2})", "p.a: expected 1, got <missing>"},
        {R"([1,2])", "[1,2,3]", std::nullopt},
        {R"([1,2])", "[1]", "p: expected at least 2 elements, got 1"},
        {R"([2])", "[1,2]", "p[0]: expected 2, got 1"},
        {R"({"$exact":true,"a":[1]})", R"({"a":[1,2]})", "p.a: expected exactly 1 elements, got 2"},
        {R"({"$exact":true,"a":[1]})", R"({"a":[1],"z":0})", "p.z: unexpected key (the expected object is $exact)"},
        // Unexpected keys are reported before array lengths.
        {R"({"$exact":true,"a":[1]})", R"({"a":[1,2],"z":0})", "p.z: unexpected key (the expected object is $exact)"},
        {R"({"$exact":false,"a":1})", R"({"a":1,"z":0})", std::nullopt},
        {R"({"$exact":1,"a":1})", R"({"a":1,"z":0})", std::nullopt},
        {R"({"$exact":"true","a":1})", R"({"a":1,"z":0})", std::nullopt},
        // Only the object carrying $exact is exact.
        {R"({"$exact":true,"o":{"a":1}})", R"({"o":{"a":1,"b":2}})", std::nullopt},
        {R"({"$exact":true,"o":{"a":[1]}})", R"({"o":{"a":[1,2]}})", std::nullopt},
        {"{}", R"({"a":1})", std::nullopt},
        {"[]", "[1]", std::nullopt},
        {"{}", "[]", "p: expected {}, got []"},
        {"1", "true", "p: expected 1, got true"},
        {"true", "1", "p: expected true, got 1"},
        {"null", "null", std::nullopt},
        {R"("a")", R"("b")", R"(p: expected "a", got "b")"},
        {"-1", "-1.0", std::nullopt},
        {"2", "2.5", "p: expected 2, got 2.5"},
        {R"({"a":{"b":[{"c":1}]}})", R"({"a":{"b":[{"c":2}]}})", "p.a.b[0].c: expected 1, got 2"},
        {R"("x")", "\"" + long_text + "\"", "p: expected \"x\", got \"" + std::string(99, 'x') + "…"},
    };
    for (const auto& r : rows) {
        // Many messages differ little or are absent, so the trace names the pair of values that
        // failed.
        SCOPED_TRACE(std::string(r.expected) + " vs " + r.actual);
        EXPECT_EQ(json_subset_match(json::parse(r.expected), json::parse(r.actual), "p"), r.message);
    }
}

TEST(SubsetMatch, ShortRenderingCutsAfterAHundredCharactersNotBytes) {
    // 98 characters of text and the two quotes: exactly 100, shown whole.
    const std::string whole = std::string(49, 'a') + std::string(49 * 1, 'b');
    EXPECT_EQ(render_json_short(json(whole)), "\"" + whole + "\"");
    // Two-byte characters count once each.
    std::string umlauts;
    // The letter takes two bytes in UTF-8, so a cut after 100 bytes would end inside a character:
    // one byte for the quote, then 49 and a half letters.
    for (int i = 0; i < 120; ++i) umlauts += "ä";
    std::string first99;
    for (int i = 0; i < 99; ++i) first99 += "ä";
    // The quote and 99 letters make up the 100 characters. The closing quote is lost in the cut,
    // and the ellipsis comes on top of the limit.
    EXPECT_EQ(render_json_short(json(umlauts)), "\"" + first99 + "…");
    // A null pointer stands for a value that is not there and is rendered differently from a JSON
    // null.
    EXPECT_EQ(subset_mismatch("q", json(1), nullptr), "q: expected 1, got <missing>");
}

}  // namespace
}  // namespace kelm::pipeline::flow_test
