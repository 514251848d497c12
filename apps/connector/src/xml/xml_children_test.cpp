/*
 * Checks both lookups on one small document that mixes prefixed, nested, nameless and repeated
 * elements.
 */
#include "xml/xml_children.hpp"

#include <gtest/gtest.h>

#include "xml/xml_value.hpp"

namespace kelm::xml {
namespace {

TEST(XmlChildren, ByLocalNameInDocumentOrderLaterNameWins) {
    XmlDocument doc;
    ASSERT_TRUE(parse_xml(R"(<r xmlns:a="urn:a"><m name="x" n="1"/><a:m name="y"/><z><m name="deep"/></z>)"
                          R"(<m/><m name="x" n="2"/></r>)",
                          doc));
    const auto children = child_elements_named(doc.root(), "m");
    // Both "x" elements, a:m and the nameless m count; the one inside z is no direct child.
    ASSERT_EQ(children.size(), 4U);
    EXPECT_STREQ(children[1].name(), "a:m");
    EXPECT_TRUE(child_elements_named(doc.root(), "q").empty());

    const auto index = index_children_by_name(doc.root(), "m");
    // The nameless m drops out and the two "x" share one entry.
    EXPECT_EQ(index.size(), 2U);
    EXPECT_STREQ(index.at("x").attribute("n").value(), "2");
    EXPECT_TRUE(index.contains("y"));
    EXPECT_FALSE(index.contains("deep"));
}

}  // namespace
}  // namespace kelm::xml
