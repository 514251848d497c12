/*
 * Exercises masking in layers: mask entries become field patterns and value patterns, which are
 * matched against key paths and applied to plain texts and JSON trees. The tests before the
 * fixture hand their rules or paths straight to the functions. Those on the fixture go through
 * process-wide state, namely the installed rules, the sensitive-path lookup and the secret
 * registry. redact_value and redact_text read that state, so each test sets what it needs first
 * and TearDown clears it.
 */
#include "privacy/masking.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "privacy/privacy_settings.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::privacy {
namespace {

using nlohmann::json;

// For mask lists expected to be valid. A refused list records a failure and yields empty rules, so
// the test goes on without dereferencing an error. rules.error() is evaluated only on failure,
// because gtest streams the message only then.
PrivacyRules rules_of(std::vector<std::string> mask) {
    auto rules = build_privacy_rules(PrivacyConfig{std::move(mask)});
    EXPECT_TRUE(rules.has_value()) << rules.error().message;
    return rules ? std::move(*rules) : PrivacyRules{};
}

// The walk starts below a name of its own, and the check afterwards shows that it removes every
// name it adds to key_path. The value is taken by copy, so callers can compare with their
// original.
json tree_masked(const PrivacyRules& rules, json value) {
    std::vector<std::string> key_path{"outer"};
    redact_value_tree(rules, value, key_path);
    EXPECT_EQ(key_path, std::vector<std::string>{"outer"});
    return value;
}

// Empty segments are dropped, so "..A..B." gives the single pattern a, b. A text without any name,
// such as "...", adds no pattern at all rather than an empty one.
TEST(AddMaskField, SplitsAtDotsAndLowers) {
    struct Case {
        std::string_view text;
        std::vector<FieldPattern> expected;
    };
    const Case cases[] = {
        {"customer.tax_id", {{"customer", "tax_id"}}},
        {"..A..B.", {{"a", "b"}}},
        {"*Email*", {{"*email*"}}},
        {"", {}},
        {"...", {}},
    };
    for (const auto& c : cases) {
        std::vector<FieldPattern> patterns;
        add_mask_field(patterns, c.text);
        EXPECT_EQ(patterns, c.expected) << c.text;
    }
}

// A pattern of n segments is compared with the last n names of the path, each glob against a whole
// name. So customer.tax_id fits x/customer/tax_id but not customer/list/tax_id, and "nik" does not
// hit "technician". A path shorter than the pattern never matches, which is why "*" fails on the
// empty path, while an empty name does match "*".
TEST(MatchMaskPath, LastNamesAgainstGlobSegments) {
    struct Case {
        std::vector<std::string> pattern_texts;
        std::vector<std::string> key_path;
        bool expected;
    };
    const Case cases[] = {
        {{"tax_id"}, {"a", "b", "TAX_ID"}, true},
        {{"customer.tax_id"}, {"x", "customer", "tax_id"}, true},
        {{"customer.tax_id"}, {"customer", "list", "tax_id"}, false},
        {{"customer.tax_id"}, {"tax_id"}, false},
        {{"nik"}, {"technician"}, false},
        {{"*nik*"}, {"tech_NIK_no"}, true},
        {{"*email*"}, {"Email"}, true},
        {{"*email*"}, {"email"}, true},
        {{"e*l"}, {"email"}, true},
        {{"e*l"}, {"emails"}, false},
        {{"*a*b*"}, {"xaxxbx"}, true},
        {{"*a*b*"}, {"xbxxax"}, false},
        {{"*"}, {"anything"}, true},
        {{"*"}, {}, false},
        {{"pan", "cvv"}, {"card", "cvv"}, true},
        {{"ca*.*"}, {"Card", ""}, true},
    };
    for (const auto& c : cases) {
        std::vector<FieldPattern> patterns;
        // The patterns go through add_mask_field, so the matcher gets lowered segments and has to
        // ignore case only in the names of the path.
        for (const auto& text : c.pattern_texts) add_mask_field(patterns, text);
        EXPECT_EQ(match_mask_path(patterns, c.key_path), c.expected)
            << testing::PrintToString(c.pattern_texts) << " " << testing::PrintToString(c.key_path);
    }
}

// Entries are trimmed before they are read, and blank ones are skipped rather than refused.
TEST(BuildPrivacyRules, PresetsRegexesAndFields) {
    const auto rules = rules_of({" @pii ", "", "  ", "regex:\\bSN-\\d+", "Customer..Tax_ID", "@pii-values"});
    // front() on an empty vector is undefined, so the test stops here if no field pattern was
    // added.
    ASSERT_FALSE(rules.field_patterns.empty());
    EXPECT_EQ(rules.field_patterns.front(), FieldPattern{"*email*"});
    // The user's own field comes last, so the one before it is the end of what "@pii" expands to.
    EXPECT_EQ(rules.field_patterns[rules.field_patterns.size() - 2], FieldPattern{"*passwd*"});
    EXPECT_EQ(rules.field_patterns.back(), (FieldPattern{"customer", "tax_id"}));
    // The user pattern first, then the presets, in list order.
    const auto masked = tree_masked(rules, json("SN-42 mail a.b@example.org call +62 812 3456 7890"));
    // SN-42 falls to the regex entry, the address and the phone number to "@pii-values". A bare
    // JSON string has no field name, so the field patterns play no part.
    EXPECT_EQ(masked, json("*** mail *** call ***"));
}

// One bad entry refuses the whole list, even after a valid one. Preset names are case-sensitive,
// and the message quotes the entry trimmed: " @secrets " is reported as '@secrets'.
TEST(BuildPrivacyRules, Errors) {
    struct Case {
        std::vector<std::string> mask;
        std::string_view message_start;
        // RE2's own description of the fault follows the start.
        bool regex_error = true;
    };
    const Case cases[] = {
        {{"@pii", "@PII"}, "privacy.mask: unknown preset '@PII' (@pii or @pii-values)", false},
        {{" @secrets "}, "privacy.mask: unknown preset '@secrets' (@pii or @pii-values)", false},
        {{"regex:["}, "privacy.mask: bad regex '[': "},
        // Patterns must run in linear time: no look-around, no back-references.
        {{"regex:(?=a)b"}, "privacy.mask: bad regex '(?=a)b': "},
        {{"regex:(a)\\1"}, "privacy.mask: bad regex '(a)\\1': "},
    };
    for (const auto& c : cases) {
        const auto rules = build_privacy_rules(PrivacyConfig{c.mask});
        // error() may be read only when no value is held, so a list that is wrongly accepted ends
        // the test here.
        ASSERT_FALSE(rules.has_value()) << c.message_start;
        if (c.regex_error) {
            EXPECT_TRUE(rules.error().message.starts_with(c.message_start)) << rules.error().message;
            // The message must be longer than the fixed start, which shows that a reason was
            // appended without pinning the library's wording.
            EXPECT_GT(rules.error().message.size(), c.message_start.size()) << rules.error().message;
        } else {
            EXPECT_EQ(rules.error().message, c.message_start);
        }
    }
}

// The near misses mark the limits. Separated card digits are masked at 16 and at 13 (4+4+4+1), and
// a plain run of 16 is masked too. A run of 17 stays whole, so no 16 digits may be cut out of a
// longer number. The 7 digits of 0812345 are too few for a phone number.
TEST(PiiValuePatterns, MaskPersonalDataInsideStrings) {
    const auto rules = rules_of({"@pii-values"});
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"write to jo.doe+x@mail.example.co.id today", "write to *** today"},
        {"card 4111 1111 1111 1111 ok", "card *** ok"},
        {"card 4111-1111-1111-1 ok", "card *** ok"},
        {"id 1234567890123456", "id ***"},
        {"id 12345678901234567", "id 12345678901234567"},
        {"call +62 812-3456-7890", "call ***"},
        {"sms 081234567890", "sms ***"},
        {"order 0812345", "order 0812345"},
        {"nothing personal", "nothing personal"},
    };
    for (const auto& c : cases) EXPECT_EQ(tree_masked(rules, json(c.text)), json(c.expected)) << c.text;
}

// The order of the list decides the result: "SN-1-7" becomes "***-7" and then "***". With the two
// regex entries swapped it would end as "***-7".
TEST(MaskValuePatterns, ValuePatternsInOrderAndPlainTextsUnchanged) {
    // Field patterns never touch a plain text.
    const auto rules = rules_of({"regex:SN-\\d+", "note", "regex:\\*\\*\\*-7"});
    struct Case {
        std::string text;
        std::string expected;
    };
    // mask_value_patterns edits its argument in place, so the lambda takes a copy and returns it.
    const auto masked = [](const PrivacyRules& r, std::string text) {
        mask_value_patterns(r, text);
        return text;
    };
    const Case cases[] = {
        {"nothing here", "nothing here"},
        {"note", "note"},
        {"SN-1 and SN-22", "*** and ***"},
        // The second pattern sees what the first one left.
        {"SN-1-7", "***"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(masked(rules, c.text), c.expected) << c.text;
    EXPECT_EQ(masked(PrivacyRules{}, "SN-1"), "SN-1");
}

// A matching field is replaced whole whatever its type, so the number 7, an object and an array
// all become "***", but null stays null. Value patterns change only the matching part of a string
// and never a name: the key email_s3cr3t is kept.
TEST(RedactValueTree, FieldPatternsMaskWholeValues) {
    const auto rules = rules_of({"customer.tax_id", "*email*", "regex:s3cr3t"});
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        // Arrays add nothing to the key path.
        {R"({"customer":[{"tax_id":"01.234"},{"tax_id":7}]})", R"({"customer":[{"tax_id":"***"},{"tax_id":"***"}]})"},
        {R"({"customer":{"list":{"tax_id":"01.234"}}})", R"({"customer":{"list":{"tax_id":"01.234"}}})"},
        {R"({"tax_id":"01.234"})", R"({"tax_id":"01.234"})"},
        {R"({"Email":null,"work_EMAIL":{"a":1},"emails":[1,2]})",
         R"({"Email":null,"work_EMAIL":"***","emails":"***"})"},
        {R"({"email_s3cr3t":"x","note":"has s3cr3t and s3cr3ts","n":12,"b":true})",
         R"({"email_s3cr3t":"***","note":"has *** and ***s","n":12,"b":true})"},
        {R"(["s3cr3t",["s3cr3t"],null])", R"(["***",["***"],null])"},
    };
    // Both sides are parsed, so the comparison ignores spacing and the order of members.
    for (const auto& c : cases) EXPECT_EQ(tree_masked(rules, json::parse(c.input)), json::parse(c.expected)) << c.input;
}

// "ab" has three empty matches, before a, between the letters and after b, so three masks go in
// and both letters remain.
TEST(RedactValueTree, PatternThatMatchesEmptyLeavesUnmatchedStringsAlone) {
    const auto rules = rules_of({"regex:x*"});
    // Every position matches the empty text, as the replace-all rule says.
    EXPECT_EQ(tree_masked(rules, json("ab")), json("***a***b***"));
    EXPECT_EQ(tree_masked(rules_of({"regex:\\d+"}), json("none")), json("none"));
}

// A step either names a member or, written {{}, true}, goes through the items of an array. The
// value at the end of the path is masked whole unless it is null. Where a step does not fit, as
// with a missing member, an item step on an object or a name step on a string, the value stays as
// it is.
TEST(MaskFieldPath, StepsThroughMembersAndItems) {
    struct Case {
        SensitivePath path;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {{{"email"}}, R"({"email":"a@b.c","x":1})", R"({"email":"***","x":1})"},
        {{{"email"}}, R"({"email":null})", R"({"email":null})"},
        {{{"email"}}, R"({"x":1})", R"({"x":1})"},
        {{{"lines"}, {{}, true}, {"holder"}},
         R"({"lines":[{"holder":"A"},{"other":1},5]})",
         R"({"lines":[{"holder":"***"},{"other":1},5]})"},
        {{{"lines"}, {{}, true}}, R"({"lines":{"holder":"A"}})", R"({"lines":{"holder":"A"}})"},
        {{{"contact"}, {"phone"}}, R"({"contact":"n/a"})", R"({"contact":"n/a"})"},
        {{{"contact"}}, R"({"contact":{"phone":1}})", R"({"contact":"***"})"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.input);
        mask_field_path(value, c.path);
        EXPECT_EQ(value, json::parse(c.expected)) << c.input;
    }
}

// Installs rules, a catalogue and secrets for one test and removes them after.
class RedactValueTest : public testing::Test {
protected:
    // The catalogue knows one type with two paths: email, and holder in each item of lines. The
    // lambda holds the shared pointer by value, so the list outlives SetUp.
    void SetUp() override {
        auto paths = std::make_shared<const std::vector<SensitivePath>>(
            std::vector<SensitivePath>{{{"email"}}, {{"lines"}, {{}, true}, {"holder"}}});
        set_sensitive_path_lookup([paths](std::string_view type) -> std::shared_ptr<const std::vector<SensitivePath>> {
            return type == "customer.created" ? paths : nullptr;
        });
    }
    // Runs after a failed assertion too, so nothing leaks into the next test. Tests that hold no
    // secret also get here, so releasing a name that is not held has to be harmless.
    void TearDown() override {
        set_sensitive_path_lookup(nullptr);
        set_privacy_rules({});
        secrets::release_secret_value("test:masking");
    }

    // The type is a json value rather than a string so that a test can pass one that is not text,
    // such as 5.
    static json envelope(json data, json type = "customer.created") {
        return {{"event_id", "e1"},
                {"type", std::move(type)},
                {"occurred_at", "2024-01-01T00:00:00Z"},
                {"data", std::move(data)}};
    }
    // The value nested `levels` arrays deep.
    static json nested(json value, int levels) {
        // json::array is spelled out because a brace list with a single element can be taken as a
        // copy of that element, which would add no level.
        for (int i = 0; i < levels; ++i) value = json::array({std::move(value)});
        return value;
    }
    // Returns a reference into the argument, so the value must outlive it, and levels must be the
    // number given to nested().
    static const json& innermost(const json& value, int levels) {
        const json* at = &value;
        for (int i = 0; i < levels; ++i) at = &(*at)[0];
        return *at;
    }
};

// The catalogue is installed here as well, yet email stays, because this value is no envelope.
TEST_F(RedactValueTest, NothingConfiguredLeavesValuesUnchanged) {
    const auto original = json::parse(R"({"email":"a@b.c","n":[1,2.5,null,true],"s":"token-ish"})");
    auto value = original;
    redact_value(value);
    EXPECT_EQ(value, original);
}

// No rules are set, so every mask comes from the catalogue. The envelope under cause is on no path
// of the outer one and is recognised by itself.
TEST_F(RedactValueTest, EnvelopesInsideEnvelopesAreMasked) {
    auto value = envelope({{"email", "a@b.c"},
                           {"name", "Ann"},
                           {"lines", json::array({{{"holder", "Ann"}}, {{"holder", nullptr}}})},
                           {"cause", envelope({{"email", "inner@b.c"}, {"keep", 1}})}});
    redact_value(value);
    EXPECT_EQ(value["data"]["email"], "***");
    EXPECT_EQ(value["data"]["name"], "Ann");
    EXPECT_EQ(value["data"]["lines"], json::parse(R"([{"holder":"***"},{"holder":null}])"));
    EXPECT_EQ(value["data"]["cause"]["data"]["email"], "***");
    EXPECT_EQ(value["data"]["cause"]["data"]["keep"], 1);
}

// Depth counts the arrays around the envelope: inside 8 its event fields are still masked, inside
// 9 they are not.
TEST_F(RedactValueTest, EnvelopesBelowDepthEightKeepTheirFieldsButOtherRulesStillApply) {
    set_privacy_rules(rules_of({"name", "regex:Ann"}));
    secrets::hold_secret_value("test:masking", "inner@b.c");
    for (const int depth : {8, 9}) {
        auto value = nested(envelope({{"email", "inner@b.c"}, {"name", "Bob"}, {"note", "Ann and a@b.c"}}), depth);
        redact_value(value);
        const auto& data = innermost(value, depth)["data"];
        EXPECT_EQ(data["name"], "***") << depth;
        EXPECT_EQ(data["note"], "*** and a@b.c") << depth;
        // At depth 9 the event field is not masked as a field, yet the secret
        // registry still catches this value.
        EXPECT_EQ(data["email"], "***") << depth;
    }
    // With the secret gone, only the catalogue can mask the email, so the second loop tells depth
    // 8 from depth 9.
    secrets::release_secret_value("test:masking");
    for (const int depth : {8, 9}) {
        auto value = nested(envelope({{"email", "a@b.c"}}), depth);
        redact_value(value);
        EXPECT_EQ(innermost(value, depth)["data"]["email"], depth == 8 ? "***" : "a@b.c") << depth;
    }
}

// The catalogue is passed over for three reasons: an unlisted type, a type that is not text, and a
// listed type without event_id and occurred_at. The name rule applies in each case.
TEST_F(RedactValueTest, UnknownTypesAndNonEnvelopesMaskOnlyByRules) {
    set_privacy_rules(rules_of({"name"}));
    const json cases[] = {
        envelope({{"email", "a@b.c"}, {"name", "Ann"}}, "order.created"),
        envelope({{"email", "a@b.c"}, {"name", "Ann"}}, 5),
        json{{"type", "customer.created"}, {"data", {{"email", "a@b.c"}, {"name", "Ann"}}}},
    };
    for (const auto& c : cases) {
        auto value = c;
        redact_value(value);
        EXPECT_EQ(value["data"]["email"], "a@b.c") << c;
        EXPECT_EQ(value["data"]["name"], "***") << c;
    }
}

TEST_F(RedactValueTest, SecretsInsideJsonTextInsideStrings) {
    // The quote matters: each dump escapes it again, with one backslash after the first and three
    // after the second, so the raw secret does not appear in the payload text.
    secrets::hold_secret_value("test:masking", "tok\"en-value");
    // A dead letter whose payload is JSON text that itself carries JSON text.
    json inner = {{"auth", "Bearer tok\"en-value"}};
    json outer = {{"request", inner.dump()}};
    json value = {{"payload", outer.dump()}, {"note", "xtok\"en-valuex"}};
    redact_value(value);
    EXPECT_EQ(value["note"], "x***x");
    // Both parses throw if masking damages the JSON text at either level.
    const auto request = json::parse(json::parse(value["payload"].get<std::string>())["request"].get<std::string>());
    EXPECT_EQ(request["auth"], "Bearer ***");
}

TEST_F(RedactValueTest, WalkKeepsTheRulesItStartedWith) {
    set_privacy_rules(rules_of({"email"}));
    // The held rules stay as they were when others are installed, so a walk that has begun cannot
    // change rules halfway.
    const auto held = privacy_rules();
    set_privacy_rules(rules_of({"name"}));
    auto value = json::parse(R"({"email":"a","name":"b"})");
    std::vector<std::string> key_path;
    redact_value_tree(*held, value, key_path);
    EXPECT_EQ(value, json::parse(R"({"email":"***","name":"b"})"));
    redact_value(value);
    EXPECT_EQ(value, json::parse(R"({"email":"***","name":"***"})"));
}

TEST_F(RedactValueTest, TextLosesSecretValuesFirstThenValuePatterns) {
    // The pattern would match inside the secret; the secret goes whole first.
    set_privacy_rules(rules_of({"regex:[0-9]{4}"}));
    secrets::hold_secret_value("test:masking", "pw-1234-x");
    // The other way round, the pattern would leave "pw-***-x", which no longer equals the secret,
    // and its ends would show.
    EXPECT_EQ(redact_text("login pw-1234-x refused, card 5555"), "login *** refused, card ***");
    EXPECT_EQ(redact_text("nothing here"), "nothing here");
    set_privacy_rules({});
    EXPECT_EQ(redact_text("card 5555"), "card 5555");
}

// A JSON value loses its secrets whole before the value patterns run, as a
// text does: cut apart by a pattern first, a secret was partly shown.
TEST_F(RedactValueTest, ValueLosesSecretValuesFirstThenValuePatterns) {
    set_privacy_rules(rules_of({"regex:[0-9]{4}"}));
    secrets::hold_secret_value("test:masking", "pw-1234-x");
    // The second copy of the secret lies deeper in the tree, so the order is checked below the top
    // level too.
    nlohmann::json value = {{"note", "login pw-1234-x refused, card 5555"}, {"deep", {{"list", {"pw-1234-x"}}}}};
    redact_value(value);
    EXPECT_EQ(value, (nlohmann::json{{"note", "login *** refused, card ***"}, {"deep", {{"list", {"***"}}}}}));
    set_privacy_rules({});
}

// A dotted field pattern is matched against each name once, as the walk
// enters it: under a long name holding many members, each member still
// masks by the whole path.
TEST_F(RedactValueTest, DottedFieldPatternsUnderLongNamesMaskByTheWholePath) {
    set_privacy_rules(rules_of({"customer.tax_id", "*_secret.pin"}));
    const std::string long_name(64 * 1024, 'k');
    nlohmann::json many = nlohmann::json::object();
    // Reading the 65536-character name again for each of the 2000 members would cost about 131
    // million characters. The test checks results only and sets no time limit.
    for (int i = 0; i < 2000; ++i) many[std::to_string(i)] = i;
    nlohmann::json value = {{long_name, many},
                            {"customer", {{"tax_id", "DE123"}, {"name", "Ann"}}},
                            {"Customer", {{"Tax_ID", "DE456"}}},
                            {"a_secret", {{"pin", 1234}, {"other", 1}}},
                            {"tax_id", "top level stays"}};
    redact_value(value);
    EXPECT_EQ(value[long_name], many);
    EXPECT_EQ(value["customer"], (nlohmann::json{{"tax_id", "***"}, {"name", "Ann"}}));
    EXPECT_EQ(value["Customer"]["Tax_ID"], "***");
    // The glob stands for the parent's name here, and the number 1234 turns into a string while
    // its sibling is kept.
    EXPECT_EQ(value["a_secret"], (nlohmann::json{{"pin", "***"}, {"other", 1}}));
    EXPECT_EQ(value["tax_id"], "top level stays");
    set_privacy_rules({});
}

}  // namespace
}  // namespace kelm::privacy
