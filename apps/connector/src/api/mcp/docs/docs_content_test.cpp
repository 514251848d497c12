// The shipped manual and help catalogue against each other: the page names
// and titles, every page readable, every entry readable with its id and
// kind, every link to a page and heading that exists, and the examples
// readable by the settings readers they are written for.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "api/mcp/docs/doc_page.hpp"
#include "api/mcp/docs/embedded_docs.hpp"
#include "api/mcp/docs/help_registry.hpp"
#include "dsl/dsl_program.hpp"
#include "dsl/dsl_record_view.hpp"
#include "engine/check/flow_check.hpp"
#include "events/business_event.hpp"
#include "flow/model/flow_doc.hpp"
#include "printer/printer_settings.hpp"
#include "sources/sftp/sftp_source_settings.hpp"
#include "sources/webhook/webhook_settings.hpp"

namespace kelm::api::mcp::docs {
namespace {

using nlohmann::json;

// A heading's fragment id as the documentation site forms it.
std::string heading_anchor(std::string_view heading) {
    std::string out;
    for (const unsigned char c : heading) {
        if (c == ' ')
            out += '-';
        else if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
            out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// The anchors of a body's headings outside fenced code.
std::set<std::string> anchors_of(std::string_view body) {
    std::set<std::string> out;
    bool in_code = false;
    for_each_line(body, [&](std::string_view line) {
        if (is_fence_line(line)) {
            in_code = !in_code;
            return;
        }
        if (in_code || !line.starts_with('#')) return;
        line.remove_prefix(line.find_first_not_of('#'));
        out.insert(heading_anchor(line.substr(line.find_first_not_of(' '))));
    });
    return out;
}

// The texts of the ```json blocks of a markdown text.
std::vector<std::string> json_blocks(std::string_view text) {
    std::vector<std::string> out;
    std::optional<std::string> open;
    for_each_line(text, [&](std::string_view line) {
        if (is_fence_line(line)) {
            if (open) {
                out.push_back(std::move(*open));
                open.reset();
            } else if (line.find("```json") != std::string_view::npos) {
                open.emplace();
            } else {
                open.reset();
            }
            return;
        }
        if (open) *open += std::string(line) + "\n";
    });
    return out;
}

std::string body_text(const HelpEntry& e) {
    std::string out;
    for (const auto& line : e.body) out += line + "\n";
    return out;
}

// Sources, links, sub-flow ends and comments are read by the flow document
// itself, not by the node kind table; all but sources mean nothing without
// the rest of a flow.
bool structural_kind(const json& node) {
    static const std::set<std::string> kinds = {"source",     "link_in",     "link_out", "subflow",
                                                "subflow_in", "subflow_out", "comment"};
    return kinds.contains(node["type"].get<std::string>());
}

// An example of the manual or the catalogue, with the page or entry showing it.
struct ShippedExample {
    std::string where;
    json value;
};

// Each JSON object of the ```json blocks of the manual's pages and the
// catalogue's entries.
std::vector<ShippedExample> shipped_objects() {
    std::vector<ShippedExample> out;
    const auto collect = [&](const std::string& where, std::string_view text) {
        for (const std::string& block : json_blocks(text)) {
            json value = json::parse(block, nullptr, false);
            if (value.is_object()) out.push_back({where, std::move(value)});
        }
    };
    for (const auto& [name, text] : doc_pages()) collect("page " + std::string(name), parse_doc_page(name, text).body);
    for (const HelpEntry& e : help_registry()) collect("entry " + e.id, body_text(e));
    return out;
}

// The single-node examples. A source is judged alone on its `match` and its
// own settings: the check faults no source for having no wire (the unreached
// warning skips sources, the port rules need a wire), so no issue of a lone
// source is let through.
std::vector<ShippedExample> node_examples() {
    std::vector<ShippedExample> out;
    for (auto& example : shipped_objects()) {
        const json& value = example.value;
        if (!value.contains("id") || !value.contains("type") || !value["type"].is_string()) continue;
        if (structural_kind(value) && value["type"] != "source") continue;
        out.push_back(std::move(example));
    }
    return out;
}

// The whole flow documents: objects with a `nodes` list.
std::vector<ShippedExample> flow_examples() {
    std::vector<ShippedExample> out;
    for (auto& example : shipped_objects())
        if (example.value.contains("nodes") && example.value["nodes"].is_array()) out.push_back(std::move(example));
    return out;
}

// The secrets behind an example's references are the reader's own, so every
// reference resolves; what the example writes is still judged.
pipeline::check::FlowCheckEnv example_env() {
    pipeline::check::FlowCheckEnv env;
    env.resolve_ref = [](std::string_view) -> std::optional<std::string> { return "example-secret"; };
    return env;
}

// What the flow check says about `node` placed alone in a flow document:
// its settings read as a flow document gives them, not as a pipeline of the
// configuration file does.
std::vector<std::string> flow_check_issues(const json& node) {
    auto doc = pipeline::model::FlowDoc::from_json_value(json{{"nodes", json::array({node})}});
    if (!doc) return {"not a flow node: " + doc.error().with_path()};
    std::vector<std::string> out;
    for (const auto& issue : pipeline::check::check_flow(*doc, example_env()).issues)
        if (issue.node_id == node["id"].get<std::string>()) out.push_back(issue.message);
    return out;
}

// The issues of a whole flow document, each with the node or edge it names.
// Warnings pass: they do not stop a deploy, and a short example may well
// have a node no source reaches or no source at all.
std::vector<std::string> flow_document_issues(const json& value) {
    auto doc = pipeline::model::FlowDoc::from_json_value(value);
    if (!doc) return {"not a flow document: " + doc.error().with_path()};
    std::vector<std::string> out;
    for (const auto& issue : pipeline::check::check_flow(*doc, example_env()).issues) {
        const std::string at = issue.node_id   ? "node " + *issue.node_id + ": "
                               : issue.edge_id ? "edge " + *issue.edge_id + ": "
                                               : "";
        out.push_back(at + issue.message);
    }
    return out;
}

TEST(HeadingAnchor, FollowsTheSiteRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Modbus and EtherNet/IP notes", "modbus-and-ethernetip-notes"},
        {"TSC (TSPL / TSPL2)", "tsc-tspl--tspl2"},
        {"Domino Ax-Series (Codenet)", "domino-ax-series-codenet"},
        {"snake_case and `code`", "snake_case-and-code"},
    };
    for (const auto& [heading, anchor] : cases) EXPECT_EQ(heading_anchor(heading), anchor) << heading;
}

TEST(ShippedManual, HasTheThirtyFivePagesWithTheirTitles) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"ai-generator", "AI transform generator"},
        {"apps", "Apps"},
        {"business-events", "Business events, catalogue and lookups"},
        {"cli", "CLI"},
        {"collaboration", "Editing together"},
        {"configuration", "Configuration reference"},
        {"connectors", "Connectors and mock services"},
        {"core-concepts", "Core concepts"},
        {"data-contract", "Data contract"},
        {"data-protection", "Data protection"},
        {"delivery-guarantees", "Delivery guarantees"},
        {"deployment", "Deployment"},
        {"examples", "Example flows"},
        {"finance-controls", "Finance controls"},
        {"flow-tests", "Flow tests"},
        {"flows", "The flow editor"},
        {"high-availability", "High availability"},
        {"hosted-deployment", "Hosted deployment"},
        {"installation", "Installation"},
        {"javascript-transforms", "JavaScript transforms"},
        {"line-assurance", "Line assurance"},
        {"mcp", "MCP server"},
        {"monitoring-and-reports", "Health, SLA, SIEM export and service reports"},
        {"observability", "Observability"},
        {"opcua-server", "OPC-UA server"},
        {"operations", "Operations"},
        {"packages", "Packages"},
        {"printers", "Coding printers"},
        {"quick-start", "Quick start"},
        {"rest-api", "REST API"},
        {"security", "Security"},
        {"sinks", "Sinks"},
        {"sources", "Sources"},
        {"transform-dsl", "Transform DSL"},
        {"welcome", "KelmLoom Documentation"},
    };
    const auto pages = doc_pages();
    ASSERT_EQ(pages.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [name, text] = pages[i];
        EXPECT_EQ(name, table[i].first);
        const DocPage page = parse_doc_page(name, text);
        EXPECT_EQ(page.title, table[i].second) << name;
        EXPECT_FALSE(page.description.empty()) << name;
        EXPECT_FALSE(page.body.empty()) << name;
        EXPECT_TRUE(text.starts_with("---\ntitle: \"")) << name;
        EXPECT_NE(text.find("\nsidebar:\n  order: "), std::string_view::npos) << name;
        for (const std::string& block : json_blocks(page.body)) {
            const json value = json::parse(block, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << name << ":\n" << block;
            // A whole flow document, or a business event, reads as one.
            if (value.is_object() && value.contains("nodes")) {
                auto doc = pipeline::model::FlowDoc::from_json_value(value);
                EXPECT_TRUE(doc) << name << ": " << (doc ? "" : doc.error().with_path());
            }
            if (value.is_object() && value.contains("event_id")) {
                auto event = events::read_business_event(value);
                EXPECT_TRUE(event) << name << ": " << (event ? "" : event.error().with_path());
            }
        }
    }
}

TEST(ShippedCatalogue, HasTheNinetySevenEntriesByKind) {
    const std::map<std::string, std::vector<std::string>> by_kind = {
        {"source",
         {"source.app",      "source.catchall",  "source.clickhouse", "source.ethernetip", "source.focas",
          "source.http",     "source.imap",      "source.ingest",     "source.inject",     "source.modbus",
          "source.mqtt",     "source.mtconnect", "source.nats",       "source.opcua",      "source.pi",
          "source.postgres", "source.schedule",  "source.sftp",       "source.webhook",    "source.wildcard"}},
        {"node",
         {"apps.actions",
          "apps.designer",
          "apps.editor",
          "apps.json",
          "apps.overview",
          "apps.roles",
          "apps.sources",
          "apps.templates",
          "node.access",
          "node.approve",
          "node.audit-log",
          "node.branch",
          "node.collaboration",
          "node.comment",
          "node.dead-letters",
          "node.dedupe",
          "node.editor-examples",
          "node.editor-groups",
          "node.editor-palette",
          "node.editor-quick-add",
          "node.editor-snippets",
          "node.email",
          "node.environments",
          "node.error-handling",
          "node.event",
          "node.filter",
          "node.http",
          "node.join",
          "node.ledger",
          "node.link_in",
          "node.link_out",
          "node.lookup",
          "node.map",
          "node.mocks",
          "node.promotion",
          "node.reconcile",
          "node.sftp",
          "node.soap",
          "node.sql",
          "node.subflow",
          "node.subflow_in",
          "node.subflow_out",
          "node.transform-dsl",
          "node.transform-js",
          "node.validate",
          "node.variables",
          "node.verify",
          "node.version-history",
          "ops.api-docs",
          "ops.approvals",
          "ops.cases",
          "ops.health",
          "ops.report",
          "ops.siem"}},
        {"printer",
         {"assurance.board", "assurance.recall", "assurance.report", "printer.target.jobs", "printer.target.line",
          "printer.target.printer", "printer.verify"}},
        {"protocol",
         {"protocol.ascii", "protocol.domino", "protocol.eotsum", "protocol.hitachi", "protocol.markem_imaje",
          "protocol.sato", "protocol.tsc", "protocol.zebra", "protocol.zipher"}},
        {"sink",
         {"sink.clickhouse", "sink.hub", "sink.mqtt", "sink.nats", "sink.postgres", "sink.push", "sink.storage"}},
    };
    std::map<std::string, std::vector<std::string>> found;
    std::size_t anchored = 0;
    for (const HelpEntry& e : help_registry()) {
        found[e.kind].push_back(e.id);
        EXPECT_FALSE(e.title.empty()) << e.id;
        EXPECT_FALSE(e.summary.empty()) << e.id;
        ASSERT_FALSE(e.body.empty()) << e.id;
        EXPECT_EQ(e.body.front(), "## What it does") << e.id;
        const auto page = find_doc_page(e.docs.page);
        ASSERT_TRUE(page) << e.id << " links to " << e.docs.page;
        if (e.docs.anchor) {
            ++anchored;
            const auto anchors = anchors_of(parse_doc_page(page->first, page->second).body);
            EXPECT_TRUE(anchors.contains(*e.docs.anchor))
                << e.id << ": no heading #" << *e.docs.anchor << " in " << e.docs.page;
        }
        for (const std::string& block : json_blocks(body_text(e)))
            EXPECT_FALSE(json::parse(block, nullptr, false).is_discarded()) << e.id << ":\n" << block;
    }
    EXPECT_EQ(found, by_kind);
    EXPECT_EQ(help_registry().size(), 97u);
    EXPECT_EQ(anchored, 85u);
    // The raw text's members each repeat their key.
    const json raw = json::parse(embedded_help_registry());
    for (const auto& [key, value] : raw.items()) EXPECT_EQ(value["id"], key);
}

TEST(ShippedCatalogue, ExamplesReadAsSettings) {
    std::size_t printers = 0;
    std::size_t nodes = 0;
    for (const HelpEntry& e : help_registry()) {
        const auto blocks = json_blocks(body_text(e));
        for (const std::string& block : blocks) {
            const json value = json::parse(block, nullptr, false);
            if (!value.is_object() || !value.contains("type")) continue;
            if (structural_kind(value)) continue;
            for (const auto& issue : flow_check_issues(value)) ADD_FAILURE() << e.id << ": " << issue;
            ++nodes;
        }
        if (e.kind == "protocol") {
            ASSERT_EQ(blocks.size(), 1u) << e.id;
            auto read = printer::PrinterConfig::from_json_value(json::parse(blocks[0]));
            EXPECT_TRUE(read) << e.id << ": " << (read ? "" : read.error().with_path());
            if (read) EXPECT_EQ("protocol." + json::parse(blocks[0])["protocol"].get<std::string>(), e.id);
            ++printers;
        }
        if (e.id == "source.sftp") {
            ASSERT_EQ(blocks.size(), 1u);
            auto read = core::read_json_value<sources::sftp::SftpSource>(json::parse(blocks[0])["sftp"]);
            EXPECT_TRUE(read) << (read ? "" : read.error().with_path());
        }
        if (e.id == "source.webhook") {
            ASSERT_EQ(blocks.size(), 1u);
            auto read = core::read_json_value<sources::webhook::WebhookSpec>(json::parse(blocks[0])["webhook"]);
            EXPECT_TRUE(read) << (read ? "" : read.error().with_path());
        }
    }
    EXPECT_EQ(printers, 9u);
    EXPECT_GT(nodes, 20u);
}

// What the manual shows a reader to paste into a flow must be accepted by the
// flow check as it stands: a setting the check does not read, or reads
// differently, fails here with the check's own words.
TEST(ShippedExamples, NodesPassTheFlowCheck) {
    const auto examples = node_examples();
    ASSERT_GT(examples.size(), 20u);
    for (const auto& [where, node] : examples)
        for (const auto& issue : flow_check_issues(node))
            ADD_FAILURE() << where << ", node " << node["id"].get<std::string>() << ": " << issue;
    const auto flows = flow_examples();
    ASSERT_FALSE(flows.empty());
    for (const auto& [where, doc] : flows)
        for (const auto& issue : flow_document_issues(doc)) ADD_FAILURE() << where << ", flow document: " << issue;
}

// A condition in an example reads paths a record has: business fields are
// read under `metadata`, and a root the record view does not know fails only
// when a record arrives, so the flow check cannot catch it.
TEST(ShippedExamples, ConditionsReadPathsTheRecordHas) {
    std::size_t conditions = 0;
    for (const auto& [where, node] : node_examples()) {
        std::vector<std::string> texts;
        if (node.contains("when") && node["when"].is_string()) texts.push_back(node["when"].get<std::string>());
        if (node.contains("branches") && node["branches"].is_array())
            for (const auto& rule : node["branches"])
                if (rule.contains("when") && rule["when"].is_string()) texts.push_back(rule["when"].get<std::string>());
        for (const auto& text : texts) {
            ++conditions;
            auto program = dsl::dsl_compile("when " + text);
            ASSERT_TRUE(program) << where << ": " << text << ": " << program.error().message;
            // An empty business record: every field it lacks reads null.
            auto view = dsl::dsl_record_view(json::object());
            ASSERT_TRUE(view) << view.error().message;
            auto kept = program->keeps(*view);
            EXPECT_TRUE(kept) << where << ": `" << text << "`: " << (kept ? "" : kept.error().message);
        }
    }
    EXPECT_GT(conditions, 3u);
}

}  // namespace
}  // namespace kelm::api::mcp::docs
