/*
 * Feeds XML held in literals or built by loops to the reader and compares the resulting JSON,
 * namespace names or error text with fixed expectations. Conversion cases go through root_value,
 * which removes the root key, while cases about that key or about failures call xml_to_value
 * directly. The namespace and child lookup tests parse into an XmlDocument first and then query
 * its nodes, so that document has to stay alive while they are used. The limit and bulk tests
 * generate their input from a count, and the escaper is checked on plain strings without any
 * parsing.
 */
#include "xml/xml_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelm::xml {
namespace {

using nlohmann::json;

// One row of the conversion table. The options come last and have a default initializer, so a row
// that needs nothing special can stop after the expected value.
struct ConvertCase {
    const char* name;
    std::string xml;
    json expected;  // the value under the root's key
    XmlToJsonOptions options{};
};

// Converts a document and drops its single root key, so expectations can leave out the root's
// name. A failed conversion is recorded as a test failure before null is returned. That order
// matters because null is also a legitimate expectation, as for `<a/>`, and the caller's
// comparison alone could then pass.
json root_value(const std::string& xml, const XmlToJsonOptions& options) {
    auto value = xml_to_value(xml, options);
    EXPECT_TRUE(value) << (value ? "" : value.error().message);
    if (!value) return json();
    EXPECT_EQ(value->size(), 1u);
    return value->begin().value();
}

// Starts with a space because rows splice it directly after an element name, as in `"<note" +
// kXsi`. Being a std::string, it also makes the `+` between the surrounding literals valid.
const std::string kXsi = R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")";

// Default options with only `typed` switched on, so prefixes are still stripped and attributes
// still get "@".
XmlToJsonOptions typed() {
    XmlToJsonOptions o;
    o.typed = true;
    return o;
}

// Each options object below changes one setting and leaves the others at their defaults, so a
// failing row points at that setting.
TEST(XmlToValue, ConvertsElements) {
    XmlToJsonOptions arrays_item;
    arrays_item.arrays = {"item"};
    XmlToJsonOptions no_attr_prefix;
    no_attr_prefix.attr_prefix = "";
    XmlToJsonOptions code_as_text;
    code_as_text.text_key = "code";
    XmlToJsonOptions keep_prefixes;
    keep_prefixes.strip_prefixes = false;
    // A brace list made up of pairs that start with a string becomes a JSON object, and other
    // lists become arrays, so `{{"item", {"a", "b"}}}` means {"item":["a","b"]}. The rows also pin
    // how key clashes end: two attributes stripped to "@k" leave the later value "2", an attribute
    // and a child sharing "x" are collected as ["1","2"], and an element's own text replaces a
    // child stored under text_key. With `typed`, 18 digits become a number while 19 stay a string.
    const ConvertCase cases[] = {
        {"attributes and text",
         R"(<line id="7" unit="kg">12</line>)",
         {{"#text", "12"}, {"@id", "7"}, {"@unit", "kg"}}},
        {"repeated children", "<order><item>a</item><item>b</item></order>", {{"item", {"a", "b"}}}},
        {"single child", "<order><item>a</item></order>", {{"item", "a"}}},
        {"single child listed in arrays", "<order><item>a</item></order>", {{"item", {"a"}}}, arrays_item},
        {"three siblings in order", "<o><item>1</item><item>2</item><item>3</item></o>", {{"item", {"1", "2", "3"}}}},
        {"siblings apart still one array",
         "<o><item>1</item><x/><item>2</item></o>",
         {{"item", {"1", "2"}}, {"x", nullptr}}},
        {"empty element", "<a/>", nullptr},
        {"open and close", "<a></a>", nullptr},
        {"blank text", "<a>   </a>", nullptr},
        {"text keeps its blanks", "<code>  A1 </code>", "  A1 "},
        {"text beside attributes is trimmed", R"(<code t="x"> A1 </code>)", {{"#text", "A1"}, {"@t", "x"}}},
        {"text around a child is joined", "<p>one<b>x</b>two</p>", {{"#text", "onetwo"}, {"b", "x"}}},
        {"character references", "<a>&#x41;&#233;&#38;</a>", "A\xc3\xa9&"},
        {"a reference in CDATA is text", "<a><![CDATA[&#0;]]></a>", "&#0;"},
        {"a reference in a comment is no reference", "<a><!-- &#0; -->t</a>", "t"},
        {"comments ignored", "<a><!-- c -->1</a>", "1"},
        {"cdata is text", "<a> <![CDATA[x<y]]></a>", " x<y"},
        {"nil true", "<note" + kXsi + R"( xsi:nil="true">x</note>)", nullptr},
        {"nil with another attribute", "<note" + kXsi + R"( xsi:nil="true" lang="en"/>)", {{"@lang", "en"}}},
        {"nil false", "<a" + kXsi + R"( xsi:nil="false">x</a>)", "x"},
        {"nil 1", "<a" + kXsi + R"( xsi:nil="1"/>)", nullptr},
        {"nil TRUE is not nil", "<a" + kXsi + R"( xsi:nil="TRUE">x</a>)", "x"},
        {"xsi type skipped", "<a" + kXsi + R"( xsi:type="xs:int">5</a>)", "5"},
        {"namespace declarations are no keys", R"(<a xmlns="urn:d" xmlns:p="urn:p" p:k="v"/>)", {{"@k", "v"}}},
        {"xml:lang stripped", R"(<a xml:lang="en"/>)", {{"@lang", "en"}}},
        {"xml:lang kept", R"(<a xml:lang="en"/>)", {{"@xml:lang", "en"}}, keep_prefixes},
        {"prefixed children kept",
         R"(<ns:order xmlns:ns="urn:x"><ns:id>5</ns:id></ns:order>)",
         {{"ns:id", "5"}},
         keep_prefixes},
        {"default namespace has no prefix", R"(<order xmlns="urn:x"><id>5</id></order>)", {{"id", "5"}}, keep_prefixes},
        {"two prefixes stripped to one key", R"(<a xmlns:p="urn:p" xmlns:q="urn:q" p:k="1" q:k="2"/>)", {{"@k", "2"}}},
        {"attribute and child share a key", R"(<a x="1"><x>2</x></a>)", {{"x", {"1", "2"}}}, no_attr_prefix},
        {"own text replaces a child named like text_key", "<a>t<code>c</code></a>", {{"code", "t"}}, code_as_text},
        {"typed number", "<a>-3</a>", -3, typed()},
        {"typed zero", "<a>0</a>", 0, typed()},
        {"typed leading zeros stay text", "<a>00</a>", "00", typed()},
        {"typed decimal", "<a>2.50</a>", 2.5, typed()},
        {"typed 18 digits", "<a>123456789012345678</a>", 123456789012345678ULL, typed()},
        {"typed 19 digits stay text", "<a>1234567890123456789</a>", "1234567890123456789", typed()},
        {"typed boolean trimmed", "<a> true </a>", true, typed()},
        {"typed attributes stay strings", R"(<a n="5">6</a>)", {{"#text", 6}, {"@n", "5"}}, typed()},
    };
    // The row's name is attached to the failure, since the compared JSON values alone do not tell
    // which row they came from.
    for (const auto& c : cases) EXPECT_EQ(root_value(c.xml, c.options), c.expected) << c.name;
}

// root_value discards the root key, so prefix stripping on the root itself has to be checked on
// the whole result: `s:Env` becomes "Env" by default and stays "s:Env" when prefixes are kept.
TEST(XmlToValue, RootKey) {
    XmlToJsonOptions keep;
    keep.strip_prefixes = false;
    EXPECT_EQ(*xml_to_value(R"(<s:Env xmlns:s="urn:s"/>)", {}), json({{"Env", nullptr}}));
    EXPECT_EQ(*xml_to_value(R"(<s:Env xmlns:s="urn:s"/>)", keep), json({{"s:Env", nullptr}}));
}

// Pins what counts as a number: an optional minus, no plus sign, no leading zeros, digits on both
// sides of a dot and no exponent. Blanks are ignored only for recognition: " 7 " gives 7, but " x
// " is no number or boolean and comes back with its blanks. The match is case-sensitive, so "True"
// stays text.
TEST(TypedTextValue, ReadsShortNumbersAndBooleans) {
    const struct {
        const char* text;
        json expected;
    } cases[] = {
        {"true", true}, {"false", false}, {"True", "True"}, {"1e5", "1e5"},     {"+3", "+3"},
        {"1,5", "1,5"}, {"-", "-"},       {"1.", "1."},     {"1.2.3", "1.2.3"}, {"-05", "-05"},
        {"0.5", 0.5},   {" 7 ", 7},       {" x ", " x "},   {"", ""},           {"007", "007"},
    };
    for (const auto& c : cases) EXPECT_EQ(typed_text_value(c.text, true), c.expected) << c.text;
    // With typing off, the text is returned unchanged, even where it would read as a number.
    EXPECT_EQ(typed_text_value(" 7 ", false), " 7 ");
}

// Builds `depth` elements inside one another with the root counted as the first level, so
// nested(2) is `<a><a></a></a>`.
std::string nested(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    for (std::size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
}

// Each expectation is the start of a message, not the whole of it. Rows that give only "invalid
// XML: " require a refusal but leave the reason open. The depth rows use 513 levels, the first
// count over the limit, and 200000, which must end in the same message.
TEST(ParseXml, RefusesHostileOrBrokenDocuments) {
    const struct {
        const char* name;
        std::string xml;
        std::string message_start;
    } cases[] = {
        {"doctype", R"(<!DOCTYPE a [<!ENTITY x "boom">]><a>&x;</a>)",
         "invalid XML: XML with DTD detected"},
        {"plain doctype", "<!DOCTYPE a><a/>", "invalid XML: XML with DTD detected"},
        {"too deep", nested(kMaxXmlDepth + 1), "invalid XML: elements nest deeper than 512 levels"},
        {"far too deep", nested(200000), "invalid XML: elements nest deeper than 512 levels"},
        {"unclosed", "<a><b></a>", "invalid XML: "},
        {"empty", "", "invalid XML: "},
        {"two roots", "<a/><b/>", "invalid XML: more than one root element"},
        {"unknown prefix", "<p:a/>", "invalid XML: unknown namespace prefix 'p' on element 'p:a'"},
        {"unknown attribute prefix", R"(<a q:x="1"/>)", "invalid XML: unknown namespace prefix 'q' on attribute 'q:x'"},
        // A declaration reaches no further than its element's end tag.
        {"prefix declared in an earlier subtree", R"(<a><b xmlns:p="urn:p"><c/></b><p:d/></a>)",
         "invalid XML: unknown namespace prefix 'p' on element 'p:d'"},
        {"attribute prefix declared on a sibling", R"(<a><b xmlns:q="urn:q"/><c q:x="1"/></a>)",
         "invalid XML: unknown namespace prefix 'q' on attribute 'q:x'"},
        // References to what is no character: NUL would cut the text short,
        // the others would give bytes that are not UTF-8.
        {"NUL reference", "<a>x&#0;y</a>", "invalid XML: character reference &#0; is not an XML character"},
        {"hex NUL reference", "<a>x&#x00;y</a>", "invalid XML: character reference &#x00; is not an XML character"},
        {"surrogate", "<a>x&#xD800;y</a>", "invalid XML: character reference &#xD800; is not an XML character"},
        {"past U+10FFFF", "<a>&#x110000;</a>", "invalid XML: character reference &#x110000; is not an XML character"},
        {"far past", "<a>&#99999999999999999999;</a>",
         "invalid XML: character reference &#99999999999999999999; is not an XML character"},
        {"in an attribute", R"(<a b="&#xDC00;"/>)", "invalid XML: character reference &#xDC00; is not an XML character"},
        // What XML forbids but a lenient parser would keep as text or drop.
        {"undefined entity", "<a>&nbsp;</a>", "invalid XML: '&' does not start a reference"},
        {"bare ampersand", "<a>AT&T</a>", "invalid XML: '&' does not start a reference"},
        {"entity in an attribute", R"(<a x="&nbsp;"/>)", "invalid XML: '&' does not start a reference"},
        {"attribute given twice", "<a x='1' x='2'/>", "invalid XML: attribute 'x' given twice"},
        {"'<' in an attribute", "<a x='1 < 2'/>", "invalid XML: "},
        {"']]>' in text", "<a>]]></a>", "invalid XML: ']]>' outside a CDATA section"},
        {"a declaration after the root", "<a/><?xml version='1.0'?>", "invalid XML: "},
    };
    // The assertion ends the test if a document is accepted, because the next line reads the
    // error, which exists only after a failure.
    for (const auto& c : cases) {
        auto value = xml_to_value(c.xml, {});
        ASSERT_FALSE(value) << c.name;
        EXPECT_TRUE(value.error().message.starts_with(c.message_start)) << c.name << ": " << value.error().message;
    }
    // The other side of the depth boundary: exactly 512 levels are accepted, so the limit is
    // inclusive.
    EXPECT_TRUE(xml_to_value(nested(kMaxXmlDepth), {}));
    // Well-formed documents still read, declaration, mark and references included.
    for (const std::string ok : {std::string(R"(<?xml version="1.0" encoding="UTF-8"?><a b="x &amp; y">AT&amp;T</a>)"),
                                 std::string("\xEF\xBB\xBF<?xml version='1.0'?>\n<a>&#x41;<![CDATA[&]]></a>"),
                                 std::string("\n<?xml version='1.0'?><a><!-- & --></a>")}) {
        // The inputs cover a declaration at the very start, one after a byte order mark and one
        // after a newline. The bare '&' inside CDATA and inside a comment must pass, since the
        // reference check applies to neither.
        auto value = xml_to_value(ok, {});
        EXPECT_TRUE(value) << ok << ": " << value.error().message;
    }
}

// Repeats one kind of node kMaxXmlNodes times inside a root element. The root is a node too, so
// the document holds at least 2,000,001 and passes the limit by the smallest margin this shape
// allows.
TEST(ParseXml, BoundsTheNodeCount) {
    // Comments and instructions are nodes as elements are.
    for (const char* node : {"<b/>", "<!---->", "<?p?>"}) {
        std::string many = "<a>";
        for (std::size_t i = 0; i < kMaxXmlNodes; ++i) many += node;
        many += "</a>";
        auto value = xml_to_value(many, {});
        ASSERT_FALSE(value) << node;
        // The whole message is compared here, so this wording is fixed, unlike the message starts
        // checked for broken documents.
        EXPECT_EQ(value.error().message, "invalid XML: nodes limit reached");
    }
}

// The comment and the instruction split the text of `a` into separate nodes, and "1" and "2" must
// still join to "12". The declaration and comment ahead of the root must not add a key beside "a".
TEST(XmlToValue, CommentsAndInstructionsLeaveNoTrace) {
    auto value = xml_to_value("<?xml version=\"1.0\"?><!-- head --><a><!-- x -->1<?p y?>2<b>t<!--z--></b></a>", {});
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{"#text":"12","b":"t"}})"));
}

// Default options except that prefixes stay in the keys, which the tests of prefix choice depend
// on.
XmlToJsonOptions prefixes_kept() {
    XmlToJsonOptions o;
    o.strip_prefixes = false;
    return o;
}

// A binding holds for its element and descendants and ends with that element: `p:c` inside the
// redeclaring `p:b` resolves to urn:2, while `p:d` after it is back at urn:1. An unprefixed
// attribute has no namespace even under a default one, and a binding to an empty name counts as
// none.
TEST(XmlNamespaces, ResolvesElementsAndAttributes) {
    const struct {
        const char* name;
        const char* xml;
        const char* path;       // of the element, from the document
        const char* attribute;  // null: the element itself
        std::optional<std::string> expected;
    } cases[] = {
        {"redeclared prefix", R"(<p:a xmlns:p="urn:1"><p:b xmlns:p="urn:2"><p:c/></p:b><p:d/></p:a>)", "p:a/p:b/p:c",
         nullptr, "urn:2"},
        {"outer binding beside the redeclaration", R"(<p:a xmlns:p="urn:1"><p:b xmlns:p="urn:2"/><p:d/></p:a>)",
         "p:a/p:d", nullptr, "urn:1"},
        {"inherited default", R"(<a xmlns="urn:d"><b/></a>)", "a/b", nullptr, "urn:d"},
        {"empty default undeclares", R"(<a xmlns="urn:d"><b xmlns=""><c/></b></a>)", "a/b/c", nullptr, std::nullopt},
        {"no declaration", "<a><b/></a>", "a/b", nullptr, std::nullopt},
        {"prefix bound to nothing", R"(<a xmlns:p=""><p:b/></a>)", "a/p:b", nullptr, std::nullopt},
        {"attribute ignores the default", R"(<a xmlns="urn:d" k="v"/>)", "a", "k", std::nullopt},
        {"prefixed attribute", R"(<r xmlns:p="urn:p"><a p:k="v"/></r>)", "r/a", "p:k", "urn:p"},
        {"xml prefix", R"(<a xml:lang="en"/>)", "a", "xml:lang", "http://www.w3.org/XML/1998/namespace"},
    };
    for (const auto& c : cases) {
        XmlDocument doc;
        ASSERT_TRUE(parse_xml(c.xml, doc)) << c.name;
        // The path is matched against names as written in the document, prefix included, so
        // "p:a/p:b" is a different path from "a/b".
        const auto element = doc.doc.first_element_by_path(c.path);
        ASSERT_TRUE(element) << c.name;
        // A null attribute name selects the overload that resolves the element itself.
        const auto ns = c.attribute ? xml_namespace_of(element, element.attribute(c.attribute))
                                    : xml_namespace_of(element);
        EXPECT_EQ(ns, c.expected) << c.name;
    }
}

// With prefixes kept, a key uses the closest declaration in scope for the element's namespace, not
// the prefix the element was written with. In the first row `p:c` is in urn:1, and
// `xmlns:q="urn:1"` on `b` is nearer than `xmlns:p` on the root, so the key is "q:c". A prefix
// bound to something else further in cannot be used, and a matching default namespace gives a key
// without a prefix. Attributes cannot use the default, so `p:k` keeps its prefix.
TEST(XmlNamespaces, KeysTakeTheNearestPrefixNotRedeclared) {
    const struct {
        const char* name;
        const char* xml;
        // The whole document including its root key, because the root's prefix is chosen by the
        // same rule.
        json expected;
    } cases[] = {
        {"nearest declaration", R"(<a xmlns:p="urn:1"><b xmlns:q="urn:1"><p:c/></b></a>)",
         {{"a", {{"b", {{"q:c", nullptr}}}}}}},
        {"first declaration on one element", R"(<a xmlns:q="urn:1" xmlns:p="urn:1"><p:c/></a>)",
         {{"a", {{"q:c", nullptr}}}}},
        {"redeclared prefix skipped", R"(<p:a xmlns:p="urn:1" xmlns:q="urn:1"><b xmlns:p="urn:2"><q:c/></b></p:a>)",
         {{"p:a", {{"b", {{"q:c", nullptr}}}}}}},
        {"redeclaration ends with its element",
         R"(<p:a xmlns:p="urn:1" xmlns:q="urn:2"><b xmlns:p="urn:2"/><q:c/></p:a>)",
         {{"p:a", {{"b", nullptr}, {"q:c", nullptr}}}}},
        {"nearest default drops the prefix", R"(<p:a xmlns:p="urn:1"><b xmlns="urn:1"><p:c/></b></p:a>)",
         {{"p:a", {{"b", {{"c", nullptr}}}}}}},
        {"undeclared default hides the outer one", R"(<a xmlns="urn:1" xmlns:p="urn:1"><b xmlns=""><p:c/></b></a>)",
         {{"a", {{"b", {{"p:c", nullptr}}}}}}},
        {"attributes", R"(<a xmlns="urn:d" xmlns:p="urn:p" k="1" p:k="2"/>)", {{"a", {{"@k", "1"}, {"@p:k", "2"}}}}},
    };
    for (const auto& c : cases) {
        auto value = xml_to_value(c.xml, prefixes_kept());
        ASSERT_TRUE(value) << c.name << ": " << value.error().message;
        EXPECT_EQ(*value, c.expected) << c.name;
    }
}

// Converts an element from the middle of a tree. Its prefix is declared two levels up on `s:E`, so
// both the name and the keys depend on looking through the ancestors. The element's own name is
// not part of its value, which is why it is checked separately.
TEST(XmlNamespaces, InnerElementReadsInItsAncestorsScope) {
    XmlDocument doc;
    ASSERT_TRUE(parse_xml(R"(<s:E xmlns:s="urn:s" xmlns:p="urn:p"><s:B><p:r p:k="1"><p:x>5</p:x></p:r></s:B></s:E>)",
                          doc));
    const auto inner = doc.doc.first_element_by_path("s:E/s:B/p:r");
    ASSERT_TRUE(inner);
    EXPECT_EQ(xml_display_name(inner, false), "p:r");
    EXPECT_EQ(xml_element_to_value(inner, prefixes_kept()), json({{"@p:k", "1"}, {"p:x", "5"}}));
}

// Each child's prefix is declared after every other root attribute, where a
// lookup scanning all ancestors' attributes would reach it last.
TEST(XmlNamespaces, RootWithManyAttributesAndPrefixedChildren) {
    // With 20,000 attributes and 20,000 children, a full scan per child would take about 400
    // million steps. No time is asserted, so a slower lookup would show only in how long the test
    // runs.
    constexpr std::size_t kCount = 20'000;
    std::string xml = "<r";
    // The number keeps the attribute names distinct, since a name given twice is refused.
    for (std::size_t i = 0; i < kCount; ++i) xml += " a" + std::to_string(i) + R"(="")";
    xml += R"( xmlns:p="urn:p">)";
    for (std::size_t i = 0; i < kCount; ++i) xml += R"(<p:c p:k="1"/>)";
    xml += "</r>";
    const json value = root_value(xml, prefixes_kept());
    ASSERT_TRUE(value.contains("p:c"));
    // One key per numbered attribute plus a single "p:c" array holding the children. The `xmlns:p`
    // declaration adds no key.
    EXPECT_EQ(value.size(), kCount + 1);
    EXPECT_EQ(value.at("p:c").size(), kCount);
    EXPECT_EQ(value.at("p:c").back(), json({{"@p:k", "1"}}));
}

// Many declarations in scope cost each key a look-up in them, not a walk
// over all of them: a root declaring thousands of prefixes over thousands of
// children (or attributes) in the last one's namespace reads back whole.
TEST(XmlNamespaces, RootWithManyDeclarationsOverPrefixedChildrenAndAttributes) {
    // Each prefix gets its own namespace name, so the last one, p19999, is the only prefix that
    // fits the children and attributes using it.
    constexpr std::size_t kCount = 20'000;
    std::string declarations;
    for (std::size_t i = 0; i < kCount; ++i) declarations += fmt::format(R"( xmlns:p{}="urn:{}")", i, i);
    const std::string last = fmt::format("p{}", kCount - 1);
    std::string children;
    for (std::size_t i = 0; i < kCount; ++i) children += "<" + last + ":c/>";
    std::string attributes;
    for (std::size_t i = 0; i < kCount; ++i) attributes += fmt::format(R"( {}:a{}="1")", last, i);

    const json many_children = root_value("<r" + declarations + ">" + children + "</r>", prefixes_kept());
    ASSERT_TRUE(many_children.contains(last + ":c"));
    EXPECT_EQ(many_children.at(last + ":c").size(), kCount);

    // The same declarations with the load moved to attributes: the root has one child, and that
    // child carries 20,000 attributes.
    const json many_attributes =
        root_value("<r" + declarations + "><" + last + ":c" + attributes + "/></r>", prefixes_kept());
    // A child that occurs once is stored directly and not in an array, so this is the child's own
    // object and its size is the number of attributes.
    const json& child = many_attributes.at(last + ":c");
    EXPECT_EQ(child.size(), kCount);
    EXPECT_EQ(child.at("@" + last + ":a0"), "1");
}

// The text and comment ahead of the elements must be skipped. Both `s:Body` and `Body` match, and
// the first in document order wins, hence n="1". The comparison is case-sensitive, so "body" finds
// nothing.
TEST(FindChildElement, MatchesLocalNameOnly) {
    XmlDocument doc;
    ASSERT_TRUE(parse_xml(R"(<e xmlns:s="urn:s">text<!--c--><s:Body n="1"/><Body n="2"/></e>)", doc));
    const auto body = find_child_element(doc.root(), "Body");
    ASSERT_TRUE(body);
    EXPECT_STREQ(body->attribute("n").value(), "1");
    EXPECT_FALSE(find_child_element(doc.root(), "body"));
}

// Forbidden characters are dropped without a replacement, while tab, line feed and carriage return
// stay as they are. The control character row passes a length of 8 so that the embedded NUL does
// not end the string; the count also takes in the literal's terminating NUL, which must vanish
// too. U+FFFE and U+FFFF are removed, but their neighbour U+FFFD, which differs only in its last
// byte, is kept.
TEST(XmlEscape, EscapesMarkupAndDropsForbiddenCharacters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"(a<b & "c")", "a&lt;b &amp; &quot;c&quot;"},
        {"it's > 1", "it&apos;s &gt; 1"},
        {std::string("a\0b\vc\fd", 8), "abcd"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
        {"caf\xC3\xA9 \xEF\xBF\xBD", "caf\xC3\xA9 \xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelm::xml
