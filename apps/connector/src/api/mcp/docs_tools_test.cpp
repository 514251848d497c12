// The help and manual tools through the dispatcher, over the compiled-in
// catalogue and pages: listings, one entry or page, the section search and
// the exact texts of every refusal.
#include "api/mcp/docs_tools.hpp"

#include <gtest/gtest.h>

#include "api/mcp/docs/doc_page.hpp"
#include "api/mcp/docs/help_registry.hpp"
#include "api/mcp/tool_result_test_support.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// Each call gets a fresh context, so no state passes from one call to the next through it.
ToolOutcome docs_call(std::string_view tool, const json& args) {
    ToolContext context;
    return api::testing::run_tool_call(tool, args, context);
}

// The expected ids are taken from the registry itself, so the refusal tests need no edit when the
// catalogue grows. JSON arrays compare in order, so the order of the ids is checked as well.
json help_ids() {
    json ids = json::array();
    for (const auto& e : docs::help_registry()) ids.push_back(e.id);
    return ids;
}

json page_list() {
    json names = json::array();
    for (const auto& [name, text] : docs::doc_pages()) names.push_back(name);
    return names;
}

TEST(GetHelp, Listings) {
    struct Case {
        json args;
        std::size_t count;
    };
    // The five kinds add up to the whole: 9 + 20 + 54 + 7 + 7 = 97. An entry added to the
    // catalogue therefore changes its kind's count and both totals. A null kind counts as absent
    // and lists everything.
    const std::vector<Case> cases = {
        {json::object(), 97},    {{{"kind", "protocol"}}, 9}, {{{"kind", "source"}}, 20}, {{{"kind", "node"}}, 54},
        {{{"kind", "sink"}}, 7}, {{{"kind", "printer"}}, 7},  {{{"kind", nullptr}}, 97},
    };
    for (const auto& c : cases) {
        const ToolOutcome out = docs_call("get_help", c.args);
        ASSERT_FALSE(out.is_error) << c.args.dump() << out.value.dump();
        EXPECT_EQ(out.value["hint"], "call get_help again with an `id` for the full text");
        const json& entries = out.value["entries"];
        ASSERT_EQ(entries.size(), c.count) << c.args.dump();
        for (const json& e : entries) {
            // Four members are id, kind, summary and title; a fifth would mean the body or the
            // docs had leaked into the short listing.
            EXPECT_EQ(e.size(), 4u) << e.dump();
            if (c.args.contains("kind") && c.args["kind"].is_string()) EXPECT_EQ(e["kind"], c.args["kind"]);
        }
    }
    const json all = docs_call("get_help", json::object()).value["entries"];
    // The ends of the list check the ascending id order over the real catalogue.
    EXPECT_EQ(all.front()["id"], "apps.actions");
    EXPECT_EQ(all.back()["id"], "source.wildcard");
}

TEST(GetHelp, OneEntry) {
    // The kind contradicts the entry on purpose: an id is looked up alone, so "sink" must not hide
    // a node.
    const ToolOutcome branch = docs_call("get_help", {{"id", "node.branch"}, {"kind", "sink"}});
    ASSERT_FALSE(branch.is_error) << branch.value.dump();
    const docs::HelpEntry* entry = docs::find_help_entry("node.branch");
    ASSERT_NE(entry, nullptr);
    std::string body;
    // The body is joined again here, independently of the handler, with a newline before each line
    // but the first.
    for (std::size_t i = 0; i < entry->body.size(); ++i) body += (i ? "\n" : "") + entry->body[i];
    EXPECT_EQ(branch.value, (json{{"id", "node.branch"},
                                  {"kind", "node"},
                                  {"title", entry->title},
                                  {"summary", entry->summary},
                                  {"body", body},
                                  {"docs_page", entry->docs.page},
                                  {"docs_url", std::string(docs::kDocsBaseUrl) + entry->docs.page +
                                                   (entry->docs.anchor ? "#" + *entry->docs.anchor : "")}}));
    // This also holds the catalogue to a rule: a body ending in an empty line, such as {"a", ""},
    // would join to "a\n" and fail.
    EXPECT_FALSE(body.ends_with('\n'));

    // One entry with an anchor and one without cover both forms of the URL.
    const json modbus = docs_call("get_help", {{"id", "source.modbus"}}).value;
    EXPECT_EQ(modbus["docs_url"], std::string(docs::kDocsBaseUrl) + "sources#modbus-and-ethernetip-notes");
    const json http = docs_call("get_help", {{"id", "source.http"}}).value;
    EXPECT_EQ(http["docs_url"].get<std::string>().find('#'), std::string::npos) << http["docs_url"];
    EXPECT_TRUE(http["docs_url"].get<std::string>().starts_with("https://"));
}

TEST(GetHelp, Refusals) {
    struct Case {
        json args;
        json expected;
    };
    // Whole outcomes are compared, so the wording and the set of members are both fixed. An id
    // with the wrong case is a miss, and a bogus kind beside an id draws no complaint of its own.
    // An empty kind is a given value and is refused, unlike the null in the listing test.
    const std::vector<Case> cases = {
        {{{"id", "Node.Branch"}}, {{"ok", false}, {"error", "no help entry 'Node.Branch'"}, {"ids", help_ids()}}},
        {{{"id", "node.nothing"}, {"kind", "bogus"}},
         {{"ok", false}, {"error", "no help entry 'node.nothing'"}, {"ids", help_ids()}}},
        {{{"kind", "Node"}},
         {{"ok", false}, {"error", "unknown kind 'Node' (one of: source, node, sink, printer, protocol)"}}},
        {{{"kind", "nodes"}},
         {{"ok", false}, {"error", "unknown kind 'nodes' (one of: source, node, sink, printer, protocol)"}}},
        {{{"kind", ""}}, {{"ok", false}, {"error", "unknown kind '' (one of: source, node, sink, printer, protocol)"}}},
    };
    for (const auto& c : cases) {
        const ToolOutcome out = docs_call("get_help", c.args);
        EXPECT_TRUE(out.is_error) << c.args.dump();
        EXPECT_EQ(out.value, c.expected) << c.args.dump();
    }
    // A number for id already fails while the arguments are read, before any lookup, so the error
    // has no list of ids.
    const ToolOutcome typed = docs_call("get_help", {{"id", 3}});
    EXPECT_TRUE(typed.is_error);
    EXPECT_FALSE(typed.value.contains("ids")) << typed.value.dump();
}

TEST(ReadDocs, ListingAndPages) {
    // All three mean that no page was given; a section on its own does not change the answer.
    for (const json& args : {json::object(), json{{"section", "x"}}, json{{"page", nullptr}}}) {
        const ToolOutcome out = docs_call("read_docs", args);
        ASSERT_FALSE(out.is_error) << args.dump();
        EXPECT_EQ(out.value["hint"], "call read_docs with `page` (and optionally `section`)");
        const json& pages = out.value["pages"];
        // The count is fixed, so adding or removing a manual page means changing this number.
        ASSERT_EQ(pages.size(), 35u);
        for (const json& p : pages) {
            EXPECT_FALSE(p["title"].get<std::string>().empty()) << p.dump();
            EXPECT_FALSE(p["description"].get<std::string>().empty()) << p.dump();
        }
        // The description is copied from the answer, so this fixes the page, the title and the set
        // of members but not the description's wording.
        EXPECT_EQ(pages.front(), (json{{"page", "ai-generator"},
                                       {"title", "AI transform generator"},
                                       {"description", pages.front()["description"]}}));
    }
    const auto printers = docs::find_doc_page("printers");
    ASSERT_TRUE(printers);
    const docs::DocPage page = docs::parse_doc_page(printers->first, printers->second);
    const ToolOutcome whole = docs_call("read_docs", {{"page", "printers"}});
    // The expected markdown is the parsed body, not the raw page text that find_doc_page returns.
    EXPECT_EQ(whole.value, (json{{"page", "printers"},
                                 {"title", "Coding printers"},
                                 {"url", std::string(docs::kDocsBaseUrl) + "printers"},
                                 {"markdown", page.body}}));
    // The query is only a part of the heading and in lower case, so this covers partial matching
    // without regard to case, with the hash marks included.
    const ToolOutcome section = docs_call("read_docs", {{"page", "printers"}, {"section", "## tsc (tspl"}});
    ASSERT_FALSE(section.is_error) << section.value.dump();
    const std::string markdown = section.value["markdown"];
    EXPECT_TRUE(markdown.starts_with("## TSC (TSPL / TSPL2)\n")) << markdown;
    // The section must stop before the next second-level heading. A deeper one such as "\n### "
    // does not match this search and may appear.
    EXPECT_EQ(markdown.find("\n## ", 1), std::string::npos) << markdown;
    // The section has to be an unchanged slice of the page body.
    EXPECT_NE(page.body.find(markdown), std::string::npos);
}

TEST(ReadDocs, Refusals) {
    struct Case {
        json args;
        json expected;
    };
    // Page names match exactly: neither another case nor a file extension is forgiven, and an
    // empty name is a miss, not a request for the listing. In the last case the page fails first,
    // so its section is never searched.
    const std::vector<Case> cases = {
        {{{"page", "Printers"}}, {{"ok", false}, {"error", "no docs page 'Printers'"}, {"pages", page_list()}}},
        {{{"page", "printers.md"}}, {{"ok", false}, {"error", "no docs page 'printers.md'"}, {"pages", page_list()}}},
        {{{"page", ""}, {"section", "x"}}, {{"ok", false}, {"error", "no docs page ''"}, {"pages", page_list()}}},
    };
    for (const auto& c : cases) {
        const ToolOutcome out = docs_call("read_docs", c.args);
        EXPECT_TRUE(out.is_error) << c.args.dump();
        EXPECT_EQ(out.value, c.expected) << c.args.dump();
    }
    const ToolOutcome miss = docs_call("read_docs", {{"page", "printers"}, {"section", " No Such Heading "}});
    ASSERT_TRUE(miss.is_error);
    // The query is echoed as it was given, with its outer spaces.
    EXPECT_EQ(miss.value["error"], "no heading containing ' No Such Heading ' in 'printers'");
    ASSERT_TRUE(miss.value["headings"].is_array());
    EXPECT_FALSE(miss.value["headings"].empty());
    // The headings keep their hash marks, so a caller can send one back as the next section.
    for (const json& h : miss.value["headings"]) EXPECT_TRUE(h.get<std::string>().starts_with('#')) << h;
}

}  // namespace
}  // namespace kelm::api::mcp
