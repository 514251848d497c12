/*
 * Pins the canonical JSON text byte for byte, and then the hash taken over it. The first tests
 * call canonical_json_text directly with numbers, strings and nested objects; the later ones pass
 * whole flow documents and definitions through version_hash. A changed expectation here is a
 * change of the recorded content hash itself: versions hashed before it would no longer match a
 * hash recomputed after it.
 */
#include "release/versions/version_hash.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"

namespace kelm::release::versions {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;

// A text that does not parse counts as a test failure and yields an empty FlowDoc, so the caller
// can go on without reading a failed result. EXPECT is needed because ASSERT only works in
// functions that return void.
FlowDoc flow_of(std::string_view text) {
    auto doc = FlowDoc::from_json_text(text);
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? std::move(*doc) : FlowDoc{};
}

TEST(CanonicalJsonText, NumbersInTheirOwnForm) {
    struct Case {
        json value;
        const char* text;
    };
    // Integers and floats are told apart by the type json holds, so 1.0 keeps its fraction digit
    // and -0.0 its sign. The two 64-bit limits would be rounded if they went through a double. The
    // powers of ten sit on both sides of the change of form: exponent 15 is written out and 16 is
    // not, -5 gives 0.00001 and -6 takes an exponent.
    const std::vector<Case> cases{
        {json(0), "0"},
        {json(-3), "-3"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(1.0), "1.0"},
        {json(2.0), "2.0"},
        {json(-0.0), "-0.0"},
        {json(0.0), "0.0"},
        {json(0.5), "0.5"},
        {json(0.1), "0.1"},
        {json(100.25), "100.25"},
        {json(-1234.5), "-1234.5"},
        {json(1e15), "1000000000000000.0"},
        {json(1.5e15), "1500000000000000.0"},
        {json(1e16), "1e16"},
        {json(-2.5e20), "-2.5e20"},
        {json(123456789012345680000.0), "1.2345678901234568e20"},
        {json(1e-5), "0.00001"},
        {json(1.25e-5), "0.0000125"},
        {json(1.5e-6), "1.5e-6"},
        {json(2.5e-7), "2.5e-7"},
        {json(5e-324), "5e-324"},
        {json(1.7976931348623157e308), "1.7976931348623157e308"},
        {json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {json(std::numeric_limits<double>::infinity()), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_json_text(c.value), c.text) << c.text;
}

TEST(CanonicalJsonText, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string value;
        const char* text;
    };
    // The length 3 keeps the leading zero byte, which would end a C string at once. The slash, the
    // 0x7f byte and multi-byte characters stay raw, although JSON would also allow them as
    // escapes.
    const std::vector<Case> cases{
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/ \x7f \xc3\xa9 \xe2\x82\xac", "\"/ \x7f \xc3\xa9 \xe2\x82\xac\""},
        // Bytes that are not UTF-8 pass as they are: hashing never fails.
        {"\xff", "\"\xff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_json_text(json(c.value)), c.text) << c.text;
}

TEST(CanonicalJsonText, MembersInByteOrderAtEveryDepthArraysInTheirOrder) {
    // Byte order puts upper case before the underscore and the underscore before lower case. The
    // key é starts with byte 0xC3 and so follows each ASCII key, even though it comes before "e"
    // in the input. The array keeps 3 before 1, while the object inside it is sorted.
    auto value = core::parse_json_text(
        R"({"b":[3,1,{"z":null,"Z":true,"a":false}],"a":{"y":"1","x":[]},"B":{},"_":[[]],"é":0,"e":1})");
    ASSERT_TRUE(value);
    EXPECT_EQ(canonical_json_text(*value),
              R"({"B":{},"_":[[]],"a":{"x":[],"y":"1"},"b":[3,1,{"Z":true,"a":false,"z":null}],"e":1,"é":0})");
}

// The expected digests are SHA-256 over the texts beside them, computed
// apart from this code (Python's hashlib over the bytes as written).
TEST(VersionHash, GoldenDigestsOfFixedDocuments) {
    // {"defs":{"catalogue":[],"lookups":[]},"flow":{"edges":[],"nodes":[]}}
    EXPECT_EQ(version_hash(flow_of(R"({"nodes":[],"edges":[]})"), Defs{}),
              "ff9eb5f4b5fc310eddd9ecd9ca0074367a58d0851e5c3d255db45b00b70a2ae0");

    // {"defs":{"catalogue":[],"lookups":[]},"flow":{"edges":[{"from":"n1","from_port":"out","id":"e1","to":"n2"}],
    // "flows":[{"id":"main","name":"Main"}],"nodes":[{"big":1e16,"count":-3,"flag":true,"flow":"main","id":"n1",
    // "none":null,"ratio":0.5,"small":2.5e-7,"text":"é\t\u0001\"\\/<DEL>","type":"http",
    // "url":"https://h/p?q=${var:HOST}","whole":2.0}],"zeta":1}}
    const char* const settings = R"({"zeta":1,"edges":[{"to":"n2","from":"n1","id":"e1"}],
      "nodes":[{"whole":2.0,"url":"https://h/p?q=${var:HOST}","type":"http","text":"\u00e9\t\u0001\"\\\/\u007f",
        "small":2.5e-7,"ratio":0.5,"none":null,"id":"n1","flow":"main","flag":true,"count":-3,"big":1E16}],
      "flows":[{"name":"Main","id":"main"}]})";
    EXPECT_EQ(version_hash(flow_of(settings), Defs{}),
              "ecbe8b0f42815e1bc91d9861716fe16db32178c7fc5f93c61263040a8027a183");

    // {"defs":{"apps":{"apps":{"a":{"id":"a"}},"schema":1},"catalogue":[{"description":"d","name":"press.cycle",
    // "object":"","owner":"ops","schema":{"maxLength":8,"type":"object"},"title":"","version":1}],"lookups":[{"columns":["to","from"],
    // "description":"","kind":"xref","name":"shifts","owner":"planning"}]},"flow":{"edges":[],"nodes":[]}}
    Defs defs;
    // Title, object and version are not set here but stand in the hashed text as "", "" and 1.
    // Changing one of these defaults therefore changes the hash of definitions that leave it
    // unset.
    defs.catalogue.push_back(EventType{.name = "press.cycle",
                                       .description = "d",
                                       .owner = "ops",
                                       .schema = json{{"type", "object"}, {"maxLength", 8}}});
    defs.lookups.push_back(LookupSchema{"shifts", LookupKind::xref, "", "planning", {"to", "from"}});
    // The braces are doubled because nlohmann::json makes an object only from a list of pairs that
    // start with a string. The "apps" key appears in the hashed text once it is set; the two texts
    // above, without apps, have no such key.
    defs.apps = json{{"schema", 1}, {"apps", {{"a", {{"id", "a"}}}}}};
    EXPECT_EQ(version_hash(flow_of(R"({"nodes":[],"edges":[]})"), defs),
              "110271241c16e150630d07a4ed6ac504a0f87679690161f2b1e527c11c3204ab");
}

TEST(VersionHash, FollowsContentNotSpelling) {
    const FlowDoc a = flow_of(R"({"nodes":[{"id":"a","type":"pass","x":{"p":1,"q":[1.5,"s"]}},{"id":"b","type":"pass"}],
      "edges":[{"from":"a","to":"b"}]})");
    // Only the spelling differs from the first document: members change places and 1.5 is written
    // 15e-1. The order of the nodes is kept, since array order is content.
    const FlowDoc same = flow_of(R"({"edges":[{"to":"b","from":"a"}],
      "nodes":[{"x":{"q":[15e-1,"s"],"p":1},"type":"pass","id":"a"},{"type":"pass","id":"b"}]})");
    const FlowDoc moved =
        flow_of(R"({"nodes":[{"id":"b","type":"pass"},{"id":"a","type":"pass","x":{"p":1,"q":[1.5,"s"]}}],
      "edges":[{"from":"a","to":"b"}]})");
    // An integer and the float of the same value are different content.
    const FlowDoc float_p =
        flow_of(R"({"nodes":[{"id":"a","type":"pass","x":{"p":1.0,"q":[1.5,"s"]}},{"id":"b","type":"pass"}],
      "edges":[{"from":"a","to":"b"}]})");

    const std::string hash = version_hash(a, Defs{});
    EXPECT_EQ(hash.size(), 64U);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(version_hash(same, Defs{}), hash);
    EXPECT_NE(version_hash(moved, Defs{}), hash);
    EXPECT_NE(version_hash(float_p, Defs{}), hash);

    // The flow stays the same, so this shows that the definitions alone can change the hash.
    Defs with_lookup;
    with_lookup.lookups.push_back(LookupSchema{"codes", LookupKind::codelist, "", "", {}});
    EXPECT_NE(version_hash(a, with_lookup), hash);
}

}  // namespace
}  // namespace kelm::release::versions
