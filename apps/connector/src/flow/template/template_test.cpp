/*
 * Checks template parsing and rendering through two helpers that flatten a result to a single
 * string. One writes out the parts or the parse error, the other the rendered text or the missed
 * path, so the tables compare plain text pairs. Failures carry prefixes of their own, error: and
 * miss:, which keep them apart from ordinary output.
 */
#include "flow/template/template.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline {
namespace {

using nlohmann::json;

// The parts as "L:text" and "P:path", joined by '|'; or the parse error.
std::string parsed(std::string_view text) {
    const auto t = Template::parse(text);
    if (!t) return "error: " + t.error().message;
    std::string out;
    for (const auto& p : t->parts()) {
        // out is non-empty from the second part on, since each part adds at least its prefix.
        if (!out.empty()) out += '|';
        out += (p.is_placeholder() ? "P:" : "L:") + p.text;
    }
    return out;
}

TEST(TemplateParse, SplitsLiteralsAndPlaceholders) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The parser looks for the pair ${, so in $${a} the first dollar sign stays literal, and a
    // lone $, { or } is plain text. In ${a${b}c} the first closing brace ends the path, which is
    // a${b, and leaves c} as text.
    const Case cases[] = {
        {"", ""},
        {"abc", "L:abc"},
        {"${a}", "P:a"},
        {"x${ a.b }y", "L:x|P:a.b|L:y"},
        {"${a}${b}", "P:a|P:b"},
        {"$${a}", "L:$|P:a"},
        {"a}b", "L:a}b"},
        {"a{b", "L:a{b"},
        {"$", "L:$"},
        {"$$", "L:$$"},
        {"{a}", "L:{a}"},
        {"$ {a}", "L:$ {a}"},
        {"${a${b}c}", "P:a${b|L:c}"},
        {"${\u3000a\u3000}", "P:a"},  // Unicode white space is trimmed too
        {"${\ta b\n}", "P:a b"},
        {"id-${order.id}-${items.0.sku}", "L:id-|P:order.id|L:-|P:items.0.sku"},
        {"${_hook.headers.request-id}", "P:_hook.headers.request-id"},
        {"${secret:x}", "P:secret:x"},
        {"${NAME}", "P:NAME"},
        {"${a}}", "P:a|L:}"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(TemplateParse, ReportsTheFirstFaultQuotingTheWholeText) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // In '${a ${' the search for a closing brace starts after the first opening and finds none, so
    // the second opening is never examined.
    const Case cases[] = {
        {"${}", "has an empty `${}` placeholder in '${}'"},
        {"${   }", "has an empty `${}` placeholder in '${   }'"},
        {"a ${\u3000\u3000} b", "has an empty `${}` placeholder in 'a ${\u3000\u3000} b'"},
        {"id-${a", "has an unterminated `${` in 'id-${a'"},
        {"${a} and ${b", "has an unterminated `${` in '${a} and ${b'"},
        {"${", "has an unterminated `${` in '${'"},
        {"x${", "has an unterminated `${` in 'x${'"},
        // The empty placeholder comes first from the left.
        {"${ } ${a", "has an empty `${}` placeholder in '${ } ${a'"},
        {"${a ${", "has an unterminated `${` in '${a ${'"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), "error: " + std::string(c.expected)) << c.text;
}

TEST(TemplateParse, CountsPlaceholders) {
    EXPECT_EQ(Template::parse("")->placeholder_count(), 0u);
    EXPECT_EQ(Template::parse("plain")->placeholder_count(), 0u);
    // Literals do not count: this text has four parts, of which two are placeholders.
    EXPECT_EQ(Template::parse("${a}-${b}-x")->placeholder_count(), 2u);
    EXPECT_EQ(Template().parts().size(), 0u);
}

// The rendered text, or "miss: <path>".
std::string rendered(std::string_view text, const json& record) {
    const auto t = Template::parse(text);
    EXPECT_TRUE(t.has_value()) << text;
    // ASSERT_TRUE needs a function returning void, so the helper records the failure and returns
    // before t is dereferenced.
    if (!t) return "<unparsed>";
    const auto r = t->render(record);
    return r ? *r : "miss: " + r.error().path;
}

TEST(TemplateRender, ReplacesPlaceholdersByTheTextOfTheirValues) {
    const json record = json::parse(R"({
        "items": [{"sku": "X1"}], "n": 7, "f": 1.0, "big": 1e16, "neg": -3, "ok": false, "yes": true,
        "e": "", "z": null, "o": {}, "a": [], "secret:x": "s3", "order": {"id": "A-1"}
    })");
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // In a list index, +0 and 00 both find item 0, while -0 finds nothing. The float 1.0 keeps its
    // fraction in the text. n is a number, so n.x leads nowhere, and the miss names the path
    // without the surrounding spaces.
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"${items.0.sku}", "X1"},
        {"${items.+0.sku}", "X1"},
        {"${items.00.sku}", "X1"},
        {"${items.1.sku}", "miss: items.1.sku"},
        {"${items.-0.sku}", "miss: items.-0.sku"},
        {"${n}", "7"},
        {"${f}", "1.0"},
        {"${big}", "1e+16"},
        {"${neg}", "-3"},
        {"${ok}", "false"},
        {"${yes}", "true"},
        {"${e}", "miss: e"},
        {"${z}", "miss: z"},
        {"${o}", "miss: o"},
        {"${a}", "miss: a"},
        {"${missing}", "miss: missing"},
        {"${items}", "miss: items"},
        {"${secret:x}", "s3"},
        {"${  n.x  }", "miss: n.x"},
        {"order ${order.id} of ${n} items, ok=${ok}", "order A-1 of 7 items, ok=false"},
        {"${n}${n}", "77"},
        // The first placeholder without a value is the one named.
        {"${n}-${gone}-${z}", "miss: gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.text, record), c.expected) << c.text;
}

TEST(TemplateRender, SecretFormsAreRecordPathsHere) {
    // The secret: prefix has no special meaning to the template: secret:x is looked up as a key of
    // the record, and an empty object has none.
    EXPECT_EQ(rendered("${secret:x}", json::object()), "miss: secret:x");
    EXPECT_EQ(rendered("${var:NAME}", json::parse(R"({"var:NAME": "v"})")), "v");
}

TEST(TemplateRender, ARecordThatIsNotAnObject) {
    // The root may be an array, whose first element has the path 0. A bare text has no members to
    // find, and a template without placeholders renders even against a null record.
    EXPECT_EQ(rendered("${0}", json::parse(R"(["first"])")), "first");
    EXPECT_EQ(rendered("${a}", json("text")), "miss: a");
    EXPECT_EQ(rendered("plain", json()), "plain");
}

TEST(TemplateRender, OneTemplateRendersManyRecords) {
    const auto t = Template::parse("k-${id}");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->render(json::parse(R"({"id": 1})")).value(), "k-1");
    EXPECT_EQ(t->render(json::parse(R"({"id": "b"})")).value(), "k-b");
    EXPECT_EQ(t->render(json::object()).error(), TemplateMiss{"id"});
}

}  // namespace
}  // namespace kelm::pipeline
