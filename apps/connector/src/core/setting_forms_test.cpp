/*
 * Exercises the two multi-shape settings, Ttl and HostKeys, alone and as members of an owner
 * record. Values are read through up to three front ends (JSON value, JSON text and YAML), which
 * must agree on the chosen shape or on the error message. Accepted forms are also written back and
 * compared with their source text. The final test covers the fingerprint format on its own.
 */
#include "core/setting_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::core {
namespace {

// An owner with one plain and two optional forms, also readable as a list of
// values in field order.
struct Owner {
    Ttl ttl;
    std::optional<Ttl> timeout;
    std::optional<HostKeys> host_key;
};

}  // namespace

// Sits outside the unnamed namespace because a specialisation must be declared in a namespace
// enclosing its primary template.
template <>
struct RecordInfo<Owner> {
    static constexpr std::string_view name = "Owner";
    // Lets an Owner also be read from a JSON array whose positions follow the fields list, so
    // reordering the fields would change what such an array means.
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("ttl", &Owner::ttl).required(), field("timeout", &Owner::timeout), field("host_key", &Owner::host_key)};
};

namespace {

// Parses and reads in one step; a syntax error comes back as the same Result a failed read would
// give.
template <class T>
Result<T> from_yaml(std::string_view text) {
    auto doc = parse_yaml_document(text);
    if (!doc) return fail(std::move(doc.error()));
    YamlSource src(*doc);
    return read<T>(src);
}

// The message of each front end, without the position suffix.
template <class T>
std::vector<std::string> errors_of(std::string_view json_text, std::string_view yaml_text) {
    // Holds three entries in fixed order: JSON value, JSON text, YAML. A successful read adds "<no
    // error>", so the vector keeps its length and a comparison shows which front end differed.
    std::vector<std::string> out;
    auto strip = [](const Error& e) {
        std::string m = e.with_path();
        // Cuts from " at line " onwards, since the front ends differ in whether and where they
        // report a position. The member path in front of the message stays.
        if (auto at = m.find(" at line "); at != std::string::npos) m.erase(at);
        return m;
    };
    auto v = read_json_value<T>(nlohmann::json::parse(json_text));
    out.push_back(v ? "<no error>" : strip(v.error()));
    auto t = read_json_text<T>(json_text);
    out.push_back(t ? "<no error>" : strip(t.error()));
    auto y = from_yaml<T>(yaml_text);
    out.push_back(y ? "<no error>" : strip(y.error()));
    return out;
}

TEST(Ttl, ShapesInOrderOnEveryFrontEnd) {
    struct Case {
        std::string_view json;
        std::string_view yaml;
        Ttl expected;
    };
    // Quotes decide the shape: 3600 becomes seconds, "3600" stays text. The last case is the
    // largest 64-bit unsigned value, which must not slip into the text form.
    const Case cases[] = {
        {"3600", "3600", Ttl(std::uint64_t{3600})},
        {"0", "0", Ttl(std::uint64_t{0})},
        {R"("3600")", R"("3600")", Ttl(std::string("3600"))},
        {R"("7d")", "7d", Ttl(std::string("7d"))},
        {R"(" 36h ")", R"(" 36h ")", Ttl(std::string(" 36h "))},
        {R"("")", "''", Ttl(std::string())},
        {"18446744073709551615", "18446744073709551615", Ttl(std::uint64_t{18446744073709551615u})},
    };
    for (const auto& c : cases) {
        auto v = read_json_value<Ttl>(nlohmann::json::parse(c.json));
        auto t = read_json_text<Ttl>(c.json);
        auto y = from_yaml<Ttl>(c.yaml);
        ASSERT_TRUE(v && t && y) << c.json;
        EXPECT_EQ(*v, c.expected) << c.json;
        EXPECT_EQ(*t, c.expected) << c.json;
        EXPECT_EQ(*y, c.expected) << c.yaml;
        // The choice is untagged, so the held alternative is written bare and reproduces the
        // input, including its quotes and inner spaces.
        EXPECT_EQ(write_json_text(*v), c.json);
    }
    EXPECT_EQ(read_json_text<Ttl>("7")->seconds(), 7u);
    EXPECT_EQ(read_json_text<Ttl>(R"("30s")")->text(), "30s");
    EXPECT_FALSE(read_json_text<Ttl>(R"("30s")")->is_seconds());
}

TEST(Ttl, AnyOtherValueGivesOneMessage) {
    const std::string m = "data did not match any variant of untagged enum Ttl";
    // Numbers aren't converted to fit: 3600.0 is refused although it is whole, and -5 because the
    // seconds are unsigned. A list holding one valid text is refused too.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"-5", "-5"},  {"1.5", "1.5"},        {"3600.0", "3600.0"},     {"true", "true"},
        {"null", "~"}, {R"(["7d"])", "[7d]"}, {R"({"s":1})", "{s: 1}"},
    };
    for (const auto& [json, yaml] : cases)
        EXPECT_EQ(errors_of<Ttl>(json, yaml), (std::vector<std::string>{m, m, m})) << json;
    // The JSON text reader tells where the value stood.
    EXPECT_EQ(read_json_text<Ttl>("-5").error().message, m + " at line 1 column 2");
}

TEST(HostKeys, OneKeyOrAList) {
    struct Case {
        std::string_view json;
        std::vector<std::string> keys;
        bool one;
    };
    // A list of one key stays a list: " a " in brackets gives one key but index 1, so it is
    // written back with its brackets.
    const Case cases[] = {
        {R"("SHA256:abc")", {"SHA256:abc"}, true},
        {R"(["a","b"])", {"a", "b"}, false},
        {R"([])", {}, false},
        {R"([" a "])", {" a "}, false},
    };
    for (const auto& c : cases) {
        auto k = read_json_text<HostKeys>(c.json);
        ASSERT_TRUE(k) << c.json << ": " << k.error().message;
        EXPECT_EQ(k->keys(), c.keys);
        EXPECT_EQ(k->index() == 0, c.one) << c.json;
        EXPECT_EQ(write_json_text(*k), c.json);
    }
    const std::string m = "data did not match any variant of untagged enum HostKeys";
    // One element that isn't a string rejects the whole list, and the message names the choice
    // rather than the element.
    const std::pair<std::string_view, std::string_view> bad[] = {
        {R"(["a",1])", "[a, 1]"}, {R"({"k":"a"})", "{k: a}"}, {"5", "5"}, {"null", "~"}, {R"(["a",null])", "[a, ~]"},
    };
    for (const auto& [json, yaml] : bad)
        EXPECT_EQ(errors_of<HostKeys>(json, yaml), (std::vector<std::string>{m, m, m})) << json;
}

TEST(SettingForms, OptionalFormsInOwners) {
    auto missing = read_json_text<Owner>(R"({"ttl":"1h"})");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->timeout.has_value());
    EXPECT_FALSE(missing->host_key.has_value());

    // An explicit null leaves an optional form empty, just like an absent member; it isn't offered
    // to the choice, which would refuse it.
    auto nulls = read_json_text<Owner>(R"({"ttl":60,"timeout":null,"host_key":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->timeout.has_value());
    EXPECT_FALSE(nulls->host_key.has_value());

    // The array form fills ttl, timeout and host_key by position, and the third value may itself
    // be a list.
    auto listed = read_json_text<Owner>(R"([60,"2d",["k1","k2"]])");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->timeout, Ttl(std::string("2d")));
    EXPECT_EQ(listed->host_key->keys(), (std::vector<std::string>{"k1", "k2"}));

    // In the array form null holds the place of a skipped optional, so "k" still lands in
    // host_key.
    auto listed_null = read_json_text<Owner>(R"([60,null,"k"])");
    ASSERT_TRUE(listed_null);
    EXPECT_FALSE(listed_null->timeout.has_value());

    // Within an owner the choice's message gains the member's path, here "timeout".
    auto bad = read_json_value<Owner>(nlohmann::json::parse(R"({"ttl":1,"timeout":-1})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().with_path(), "timeout: data did not match any variant of untagged enum Ttl");
    // The expected position is the start of the whole host_key value, not of the nested [b]:
    // "host_key: " takes ten columns, so the list opens at column 11.
    auto bad_keys = from_yaml<Owner>("ttl: 1\nhost_key: [a, [b]]");
    ASSERT_FALSE(bad_keys);
    EXPECT_EQ(bad_keys.error().with_path(),
              "host_key: data did not match any variant of untagged enum HostKeys at line 2 column 11");
}

// The pinned-key form: exact prefix, exact length, standard alphabet only.
TEST(SettingForms, Sha256FingerprintForm) {
    // 43 characters, the length an unpadded Base64 SHA-256 digest has; the cases vary it by one
    // character at a time.
    const std::string digest(43, 'A');
    struct Case {
        std::string text;
        bool valid;
    };
    // Several cases keep the total at 50 characters so that another rule must refuse them: "=",
    // "-", "_" or a blank in last place fails the alphabet, and a leading blank fails the prefix.
    const Case cases[] = {
        {"SHA256:" + digest, true},
        // Every letter case, digits, '+' and '/' (19 + 10 + 2 + 12 = 43 characters).
        {"SHA256:" + std::string(19, 'z') + "0123456789+/abcdefghijkl", true},
        {"SHA256:" + std::string(20, 'z') + "0123456789+/abcdefghijkl", false},
        {"SHA256:" + digest + "=", false},
        {"SHA256:" + digest.substr(1) + "=", false},
        {"sha256:" + digest, false},
        {"SHA256:" + digest.substr(1) + "-", false},
        {"SHA256:" + digest.substr(1) + "_", false},
        {" SHA256:" + digest.substr(1), false},
        {"SHA256:" + digest + " ", false},
        {"SHA256:" + digest.substr(1) + " ", false},
        {"SHA256:" + digest.substr(1), false},
        {"SHA256", false},
        {"SHA256:", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sha256_fingerprint(c.text), c.valid) << '"' << c.text << '"';
}

}  // namespace
}  // namespace kelm::core
