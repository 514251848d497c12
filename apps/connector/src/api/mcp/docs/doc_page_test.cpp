// The page reader over hand-made pages: where the front matter starts and
// ends, how its values are cleaned, and which body lines the site's
// components take away.
#include "api/mcp/docs/doc_page.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp::docs {
namespace {

// One raw page with the three strings expected from it; `what` labels a failure.
struct PageCase {
    const char* what;
    std::string text;
    std::string title;
    std::string description;
    std::string body;
};

// The closing hyphens are searched for after the opening line feed. In the empty front matter case
// the second line's hyphens therefore have no line feed before them in the searched part, so the
// close is the one after the title, and T is read.
TEST(ParseDocPage, FrontMatterAndBody) {
    const std::vector<PageCase> cases = {
        {"full front matter",
         "---\ntitle: \"Sinks\"\ndescription: \"Where records go.\"\nsidebar:\n  order: 4\n---\n\n# A\ntext\n", "Sinks",
         "Where records go.", "# A\ntext\n"},
        {"no front matter", "# Plain\nbody", "page", "", "# Plain\nbody\n"},
        {"never closed", "---\ntitle: \"T\"\nbody\n", "page", "", "---\ntitle: \"T\"\nbody\n"},
        {"carriage return after the opening", "---\r\ntitle: \"T\"\n---\nx\n", "page", "",
         "---\ntitle: \"T\"\n---\nx\n"},
        {"empty front matter closes at the next three hyphens", "---\n---\ntitle: \"T\"\n---\nbody\n", "T", "",
         "body\n"},
        {"text after the closing hyphens begins the body", "---\ntitle: \"T\"\n---more\nnext\n", "T", "",
         "more\nnext\n"},
        {"empty title", "---\ntitle:\n---\nb\n", "", "", "b\n"},
        {"escaped quotes kept", "---\ntitle: \"Say \\\"hi\\\" now\"  \n---\n", "Say \"hi\" now", "", ""},
        {"a run of outer quotes removed whole", "---\ntitle: \"\"x\"\"\"\n---\n", "x", "", ""},
        {"indented title and sidebar lines ignored", "---\n title: \"No\"\nsidebar:\n  order: 1\n---\nb\n", "page", "",
         "b\n"},
        {"a later line overrides", "---\ntitle: \"A\"\ntitle: \"B\"\ndescription: d1\ndescription: \" d2 \"\n---\n",
         "B", " d2 ", ""},
        {"only line feeds are dropped before the body", "---\ntitle: T\n---\n\n\n \nb\n", "T", "", " \nb\n"},
        {"unicode blanks trimmed", "---\ntitle: \xC2\xA0\"T\"\xE3\x80\x80\n---\n", "T", "", ""},
        {"opening line alone", "---\n", "page", "", "---\n"},
        {"three hyphens without a line feed", "---", "page", "", "---\n"},
    };
    for (const auto& c : cases) {
        // Since the same name is passed each time, an expected title of "page" means that no title
        // line was read. An empty title line differs: it replaces the name with an empty string.
        const DocPage page = parse_doc_page("page", c.text);
        EXPECT_EQ(page.title, c.title) << c.what;
        EXPECT_EQ(page.description, c.description) << c.what;
        EXPECT_EQ(page.body, c.body) << c.what;
        EXPECT_EQ(page.name, "page") << c.what;
    }
}

// Each line is parsed as a page of its own, so no fence state carries from one case to the next.
TEST(ParseDocPage, ComponentLinesOutsideFencesAreDropped) {
    struct LineCase {
        const char* line;
        bool kept;
    };
    const std::vector<LineCase> cases = {
        {"<Aside type=\"info\">", false},
        {"</Aside>", false},
        {"<Tabs>", false},
        {"</Card>", false},
        {"   <TabItem label=\"Build from source\">", false},
        {"\t</Tabs>  ", false},
        {"<details>", true},
        {"<br>", true},
        {"<>", true},
        {"<", true},
        {"</", true},
        {"<Aside> trailing", true},
        {"text <Aside>", true},
        {"", true},
    };
    for (const auto& c : cases) {
        const DocPage page = parse_doc_page("p", std::string(c.line) + "\n");
        // A kept line comes back with its outer blanks, as trimming serves only the test for a
        // component; a dropped line leaves no empty line behind.
        EXPECT_EQ(page.body, c.kept ? std::string(c.line) + "\n" : std::string()) << c.line;
    }
}

// The indented fence counts like the one at column 1, so `<Aside>` and `</Card>` stay, while
// `<Tabs>`, `</Tabs>` and `<Steps>` go. The last line has no line feed in the input but gains one
// in the body.
TEST(ParseDocPage, FencesKeepComponentsAndLineEndsAreLineFeeds) {
    const std::string text =
        "<Tabs>\r\n"
        "```json\r\n"
        "<Aside>\r\n"
        "```\r\n"
        "</Tabs>\r\n"
        "  ```\n"
        "</Card>\n"
        "  ```\n"
        "\n"
        "<Steps>\n"
        "end";
    const DocPage page = parse_doc_page("p", text);
    EXPECT_EQ(page.body, "```json\n<Aside>\n```\n  ```\n</Card>\n  ```\n\nend\n");
}

TEST(DocPages, FoundByExactName) {
    // Calling front() on an empty span is undefined, so the test must stop here if there are no
    // pages.
    ASSERT_FALSE(doc_pages().empty());
    const auto [name, text] = doc_pages().front();
    ASSERT_TRUE(find_doc_page(name));
    // Comparing addresses rather than contents shows that the lookup returns a view of the table's
    // own text, not of a copy.
    EXPECT_EQ(find_doc_page(name)->second.data(), text.data());
    // Near misses: an added extension, a leading space and an empty name must each fail the
    // equality check after the search.
    for (const std::string& other : {std::string(name) + ".md", std::string(" ") + std::string(name), std::string()})
        EXPECT_FALSE(find_doc_page(other)) << other;
}

}  // namespace
}  // namespace kelm::api::mcp::docs
