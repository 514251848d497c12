// Finding a section of a page's body: the needle, headings at column 1
// outside fences, where a section ends, and the heading list of a miss.
#include "api/mcp/docs/doc_section.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp::docs {
namespace {

const std::string kBody =
    "# Printers\n"
    "intro\n"
    "## Zebra ZPL\n"
    "zpl text\n"
    "### Templates\n"
    "deep\n"
    "```sh\n"
    "# comment zpl\n"
    "## Not a heading\n"
    "```\n"
    " ## indented is text\n"
    "## TSC TSPL / TSPL2\n"
    "tsc\n"
    "#Tight\n"
    "last\n"
    "## End";

TEST(FindDocSection, SelectsFromTheFirstMatchingHeading) {
    struct Case {
        const char* section;
        std::string expected;
    };
    const std::string zebra =
        "## Zebra ZPL\nzpl text\n### Templates\ndeep\n```sh\n# comment zpl\n## Not a heading\n```\n"
        " ## indented is text\n";
    const std::vector<Case> cases = {
        {"zebra", zebra},
        {"  ## ZEBRA zpl ", zebra},
        {"zpl", zebra},  // the fenced "# comment zpl" neither matches nor ends it
        {"templates", "### Templates\ndeep\n```sh\n# comment zpl\n## Not a heading\n```\n ## indented is text\n"},
        {"tspl2", "## TSC TSPL / TSPL2\ntsc\n"},  // "#Tight" is level 1
        {"", kBody.substr(0, kBody.find("#Tight"))},
        {"###", kBody.substr(0, kBody.find("#Tight"))},
        {"tight", "#Tight\nlast\n## End"},
        {"end", "## End"},
    };
    for (const auto& c : cases) {
        auto found = find_doc_section(kBody, c.section);
        ASSERT_TRUE(found) << c.section;
        EXPECT_EQ(*found, c.expected) << c.section;
    }
}

TEST(FindDocSection, AMissListsEveryHashLine) {
    for (const char* miss : {"not a heading", "indented", "nothing"}) {
        auto found = find_doc_section(kBody, miss);
        ASSERT_FALSE(found) << miss;
        EXPECT_EQ(found.error(),
                  (std::vector<std::string>{"# Printers", "## Zebra ZPL", "### Templates", "# comment zpl",
                                            "## Not a heading", "## TSC TSPL / TSPL2", "#Tight", "## End"}))
            << miss;
    }
}

}  // namespace
}  // namespace kelm::api::mcp::docs
