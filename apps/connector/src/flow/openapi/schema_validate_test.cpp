/*
 * Tests the validator through one table of schema, value and expected message, and the pattern
 * cache through its size and the pointers it returns. A single loop parses and checks the table
 * rows, so covering another validation rule takes only another row. Rows that break two rules at
 * once pin down the order of the checks, such as type before enum and items before minItems. The
 * cache belongs to the process and the table's pattern rows fill it as well, so the cache test
 * does not assume that it starts empty.
 */
#include "flow/openapi/schema_validate.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "flow/openapi/pattern_cache.hpp"

namespace kelm::pipeline::openapi {
namespace {

using nlohmann::json;

// One row of the table. Schema comes before value here, the reverse of the argument order of
// validate_against_schema.
struct SchemaCase {
    // Printed by SCOPED_TRACE when a check fails; without it a failure would not tell which row it
    // came from, as the rows share one test.
    const char* name;
    // Need not be an object: the rows with true, an array and a string as schema show that such
    // schemas accept any value.
    const char* schema;
    const char* value;
    // Holds the entire text, not a fragment, so rewording a message in the validator means
    // changing its rows too.
    const char* message;  // empty: valid
};

// Values and schemas are JSON text so that 3 and 3.0 keep their written form.
const SchemaCase kSchemaCases[] = {
    {"true schema", "true", "42", ""},
    {"array schema", "[{\"type\":\"string\"}]", "42", ""},
    {"string schema", "\"string\"", "42", ""},
    {"empty object", "{}", "{\"a\":[1]}", ""},
    {"nullable null", "{\"type\":\"string\",\"nullable\":true}", "null", ""},
    {"nullable not boolean", "{\"type\":\"string\",\"nullable\":1}", "null", "expected type `string`, got null"},
    {"null for string", "{\"type\":\"string\"}", "null", "expected type `string`, got null"},
    {"type list null", "{\"type\":[\"string\",\"null\"]}", "null", ""},
    {"type list string", "{\"type\":[\"string\",\"null\"]}", "\"x\"", ""},
    {"type list number", "{\"type\":[\"string\",\"null\"]}", "5", "expected type string|null, got number"},
    {"type list without names", "{\"type\":[1,2]}", "5", ""},
    {"integer positive", "{\"type\":\"integer\"}", "3", ""},
    {"integer negative", "{\"type\":\"integer\"}", "-3", ""},
    {"integer written as float", "{\"type\":\"integer\"}", "3.0", "expected type `integer`, got number"},
    {"integer exponent", "{\"type\":\"integer\"}", "3e0", "expected type `integer`, got number"},
    {"number float", "{\"type\":\"number\"}", "3.5", ""},
    {"boolean for object", "{\"type\":\"object\"}", "true", "expected type `object`, got boolean"},
    {"array for string", "{\"type\":\"string\"}", "[]", "expected type `string`, got array"},
    {"unknown type", "{\"type\":\"float\"}", "\"x\"", ""},
    {"minLength accented", "{\"minLength\":2}", "\"\\u00e9\\u00e8\"", ""},
    {"minLength one", "{\"minLength\":2}", "\"\\u00e9\"", "string shorter than minLength=2"},
    {"maxLength", "{\"maxLength\":2}", "\"abc\"", "string longer than maxLength=2"},
    {"negative minLength ignored", "{\"minLength\":-1}", "\"\"", ""},
    {"fractional minLength ignored", "{\"minLength\":1.5}", "\"\"", ""},
    {"minimum equal", "{\"minimum\":10}", "10", ""},
    {"minimum below", "{\"minimum\":10}", "9.5", "number below minimum=10"},
    {"minimum fraction", "{\"minimum\":9.5}", "9", "number below minimum=9.5"},
    {"minimum tiny plain", "{\"minimum\":0.0001}", "0", "number below minimum=0.0001"},
    {"maximum large plain", "{\"maximum\":1e21}", "2e21", "number above maximum=1000000000000000000000"},
    {"maximum equal", "{\"maximum\":5}", "5.0", ""},
    {"minimum as string ignored", "{\"minimum\":\"10\"}", "1", ""},
    {"exclusive bounds ignored", "{\"exclusiveMinimum\":10,\"multipleOf\":3}", "1", ""},
    {"enum refuses float form", "{\"enum\":[1,2]}", "1.0", "value not in enum"},
    {"enum accepts", "{\"enum\":[1,2]}", "2", ""},
    {"enum deep object", "{\"enum\":[{\"a\":[1,\"x\"]}]}", "{\"a\":[1,\"x\"]}", ""},
    {"enum deep differs in form", "{\"enum\":[{\"a\":[1]}]}", "{\"a\":[1.0]}", "value not in enum"},
    {"empty enum", "{\"enum\":[]}", "null", "value not in enum"},
    {"type before enum", "{\"type\":\"string\",\"enum\":[\"a\"]}", "1", "expected type `string`, got number"},
    {"required first missing", "{\"required\":[\"a\",\"b\"]}", "{}", "missing required property `a`"},
    {"required skips non-strings", "{\"required\":[1,\"b\"]}", "{\"b\":0}", ""},
    {"required not array", "{\"required\":\"a\"}", "{}", ""},
    {"nested violation", "{\"properties\":{\"a\":{\"properties\":{\"b\":{\"items\":{\"maxLength\":5}}}}}}",
     "{\"a\":{\"b\":[\"ok\",\"toolong\"]}}", "string longer than maxLength=5"},
    {"properties in key order", "{\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"string\"}}}",
     "{\"b\":1,\"a\":2}", "expected type `string`, got number"},
    {"additional without properties", "{\"additionalProperties\":false}", "{\"x\":1}", ""},
    {"additional refused", "{\"properties\":{\"a\":{}},\"additionalProperties\":false}", "{\"a\":1,\"b\":2}",
     "additional property `b` not allowed"},
    {"additional as schema ignored", "{\"properties\":{\"a\":{}},\"additionalProperties\":{\"type\":\"string\"}}",
     "{\"b\":2}", ""},
    {"items each", "{\"items\":{\"type\":\"integer\"}}", "[1,2,\"x\"]", "expected type `integer`, got string"},
    {"items tuple form ignored", "{\"items\":[{\"type\":\"string\"}]}", "[1]", ""},
    {"minItems", "{\"minItems\":2}", "[1]", "array shorter than minItems=2"},
    {"maxItems", "{\"maxItems\":1}", "[1,2]", "array longer than maxItems=1"},
    {"items before minItems", "{\"items\":{\"type\":\"string\"},\"minItems\":5}", "[1]",
     "expected type `string`, got number"},
    {"pattern anywhere", "{\"pattern\":\"b+\"}", "\"abbc\"", ""},
    {"pattern refused", "{\"pattern\":\"^b\"}", "\"abc\"", "string does not match pattern `^b`"},
    {"pattern RE2 refuses is ignored", "{\"pattern\":\"(a)\\\\1\"}", "\"xyz\"", ""},
    {"format uri scheme", "{\"format\":\"uri\"}", "\"x://y\"", ""},
    {"format uri path", "{\"format\":\"uri\"}", "\"/a\"", ""},
    {"format uri bare", "{\"format\":\"uri\"}", "\"example.com\"", "string not a valid uri"},
    {"format email any order", "{\"format\":\"email\"}", "\"a.b@c\"", ""},
    {"format email without dot", "{\"format\":\"email\"}", "\"a@b\"", "string not a valid email"},
    {"format date-time any", "{\"format\":\"date-time\"}", "\"whenever\"", ""},
    {"format ipv4", "{\"format\":\"ipv4\"}", "\"192.168.0.255\"", ""},
    {"format ipv4 leading zero", "{\"format\":\"ipv4\"}", "\"192.168.01.1\"", "string not a valid ipv4"},
    {"format ipv4 trailing blank", "{\"format\":\"ipv4\"}", "\"1.2.3.4 \"", "string not a valid ipv4"},
    {"format ipv4 above 255", "{\"format\":\"ipv4\"}", "\"1.2.3.256\"", "string not a valid ipv4"},
    {"format ipv4 three parts", "{\"format\":\"ipv4\"}", "\"1.2.3\"", "string not a valid ipv4"},
    {"format ipv6 compressed", "{\"format\":\"ipv6\"}", "\"fe80::1\"", ""},
    {"format ipv6 dotted quad", "{\"format\":\"ipv6\"}", "\"::ffff:10.0.0.1\"", ""},
    {"format ipv6 brackets", "{\"format\":\"ipv6\"}", "\"[::1]\"", "string not a valid ipv6"},
    {"format ipv6 zone", "{\"format\":\"ipv6\"}", "\"fe80::1%eth0\"", "string not a valid ipv6"},
    {"oneOf two match", "{\"oneOf\":[{\"type\":\"number\"},{\"minimum\":0}]}", "1",
     "oneOf: 2 schemas matched (expected 1)"},
    {"oneOf none", "{\"oneOf\":[{\"type\":\"string\"}]}", "1", "oneOf: 0 schemas matched (expected 1)"},
    {"oneOf empty", "{\"oneOf\":[]}", "1", "oneOf: 0 schemas matched (expected 1)"},
    {"oneOf one", "{\"oneOf\":[{\"type\":\"string\"},{\"type\":\"number\"}]}", "1", ""},
    {"anyOf none", "{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"null\"}]}", "1", "anyOf: no schema matched"},
    {"anyOf empty", "{\"anyOf\":[]}", "1", "anyOf: no schema matched"},
    {"anyOf second", "{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"number\"}]}", "1", ""},
    {"allOf first message", "{\"allOf\":[{\"minimum\":0},{\"maximum\":0.5},{\"type\":\"string\"}]}", "1",
     "number above maximum=0.5"},
    {"ignored keywords", "{\"not\":{},\"const\":2,\"readOnly\":true}", "1", ""},
};

// The row "nested violation" shows the recursion: the schema leads through properties a and b to
// items with maxLength 5, "ok" passes with 2 characters, "toolong" fails with 7, and the message
// comes back up without saying where it arose.
TEST(ValidateAgainstSchema, Table) {
    for (const auto& c : kSchemaCases) {
        SCOPED_TRACE(c.name);
        // Malformed JSON in a row makes parse throw, which fails the test and leaves the later
        // rows unchecked.
        const auto message = validate_against_schema(json::parse(c.value), json::parse(c.schema));
        if (std::string(c.message).empty()) {
            // The streamed part is evaluated only when the expectation fails, that is when message
            // holds a value, so the dereference never meets an empty optional.
            EXPECT_FALSE(message) << *message;
        } else {
            // An ASSERT, because the next line dereferences message. It leaves the test at once,
            // so rows after a missing message are not run.
            ASSERT_TRUE(message);
            EXPECT_EQ(*message, c.message);
        }
    }
}

// The steps build on each other's cache contents: a refused text, then an accepted one, then
// filling up to the bound and one lookup past it.
TEST(PatternCache, RefusalsAreRememberedAndTheCacheEmptiesPastItsBound) {
    // RE2 has no look-behind, so this text is refused and yields null.
    EXPECT_EQ(cached_pattern("(?<=a)b"), nullptr);
    // Read after the first lookup, so an equal size below means that the repeat added no second
    // entry.
    const auto before = pattern_cache_size();
    EXPECT_EQ(cached_pattern("(?<=a)b"), nullptr);
    EXPECT_EQ(pattern_cache_size(), before);
    const auto kept = cached_pattern("^k$");
    ASSERT_NE(kept, nullptr);
    // Compares addresses: the second lookup must return the same compiled object, not just an
    // equivalent one.
    EXPECT_EQ(cached_pattern("^k$"), kept);

    // Loops on the size, not on i, because the number of entries already present depends on what
    // ran before. Each new "fill" text adds one entry. The bound is tested before the insert and
    // with a strict comparison, so a cache of 1024 is kept and grows to 1025. With a lower
    // kMaxCachedPatterns the cache would empty itself before reaching 1025 and this loop would not
    // end, so the two numbers have to change together.
    for (int i = 0; pattern_cache_size() < 1025; ++i) cached_pattern("fill" + std::to_string(i));
    // One more than the constant: the cache may exceed its bound by a single entry until the next
    // lookup.
    EXPECT_EQ(pattern_cache_size(), 1025U);
    // The next lookup, of any pattern, starts from an empty cache.
    ASSERT_NE(cached_pattern("^k$"), nullptr);
    // The lookup cleared all 1025 entries and then compiled and stored `^k$` afresh. The pointer
    // in kept still owns the earlier object, which the clearing does not destroy.
    EXPECT_EQ(pattern_cache_size(), 1U);
}

}  // namespace
}  // namespace kelm::pipeline::openapi
