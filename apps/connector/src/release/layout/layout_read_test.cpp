/*
 * Runs read_layout on temporary directories, filled either by write_layout or by hand with raw
 * bytes. The round trip checks that reader and writer agree, while the handmade trees reach states
 * that the writer does not produce, such as two files with one flow id. Each table case gets its
 * own directory, so files of one case cannot affect the next. Messages are compared in full where
 * this layout code words them and by their path prefix where the parser does.
 */
#include "release/layout/layout_read.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/record.hpp"
#include "release/layout/layout_split.hpp"
#include "release/layout/layout_test_support.hpp"
#include "release/layout/layout_write.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::layout {
namespace {

namespace fs = std::filesystem;
using testing::defs_with_types;
using testing::doc_of;
using testing::write_bytes;

// Two files holding this clash on the name `t`, whatever the files are called.
const std::string kType =
    R"({"name":"t","title":"","description":"","owner":"","object":"","version":1,"schema":{}})";
// A valid flow file for cases whose failure comes after the flow files are loaded. The link test
// also passes it to doc_of as a whole document.
const std::string kMain = R"({"flow":{"id":"main","name":"Main"},"nodes":[{"id":"a","type":"source"}]})";

TEST(ReadLayout, ReadsBackWhatWasWrittenForATableOfDocuments) {
    // The table covers a document without flows, flows out of id order with a slash in one id, a
    // node whose `flow` is a number, an edge to a missing node, and a flow without nodes.
    const std::vector<std::string> docs{
        R"({"nodes":[{"id":"n","type":"pass"}],"edges":[]})",
        R"({"flows":[{"id":"z","name":"Z"},{"id":"a/b","name":"A","disabled":false,"color":"red"}],
            "nodes":[{"id":"b","type":"t","flow":"a/b","x":1.5},{"id":"a","type":"t","flow":"z","s":{"k":[1,{"q":null}]}},
                     {"id":"c","type":"t","flow":9}],
            "edges":[{"id":"e2","from":"b","to":"a","from_port":"err"},{"id":"e1","from":"a","to":"gone","w":2}],
            "title":"plant","version_note":"é"})",
        R"({"flows":[{"id":"only","name":"Only"}],"nodes":[],"edges":[]})",
    };
    for (const auto& text : docs) {
        secrets::testing::TempDir dir;
        const auto doc = doc_of(text);
        versions::Defs defs = defs_with_types();
        // A braced list of pairs that start with a string becomes a JSON object, so this is
        // {"schema":1,"apps":{"a":{"id":"a"}}}.
        defs.apps = nlohmann::json{{"schema", 1}, {"apps", {{"a", {{"id", "a"}}}}}};
        ASSERT_TRUE(write_layout(dir.path(), doc, defs, {"PLANT"}));
        auto read = read_layout(dir.path());
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        // The expected side is put in canonical order first, as the raw input would not match. In
        // the second document `a` belongs to z at position 0, `c` falls to the same default flow
        // because 9 is no string, and `b` sits at position 1, which gives a, c, b.
        EXPECT_EQ(read->document.to_json_text(), split_by_flow(doc).to_json_text()) << text;
        EXPECT_EQ(read->defs, defs) << text;
        EXPECT_EQ(read->var_names, std::set<std::string>{"PLANT"}) << text;
    }
}

// A checkout may hold symbolic links: one at a folder or root file the
// layout reads is refused as the writer refuses it, and nothing is read
// through it.
TEST(ReadLayout, SymbolicLinksOutOfTheRepositoryAreRefused) {
    for (const std::string link :
         {"flows", "catalogue", "lookups", "document.json", "apps.json", "vars.example.json"}) {
        SCOPED_TRACE(link);
        secrets::testing::TempDir case_dir;
        const fs::path repo = case_dir.path() / "repo";
        const fs::path outside = case_dir.path() / "outside";
        fs::create_directories(outside);
        ASSERT_TRUE(write_layout(repo, doc_of(kMain), defs_with_types(), {}));
        ASSERT_TRUE(write_layout(outside, doc_of(kMain), defs_with_types(), {}));
        // Makes sure that the link has a target, apps.json included. Where the path is already a
        // directory, the stream fails to open and the directory stays as it was.
        if (link != "flows") write_bytes(outside / link, "{}");
        // The real entry has to go first, because a link cannot be created over an existing path.
        fs::remove_all(repo / link);
        // Some platforms tell links to directories from links to files, so the kind of link
        // follows its target.
        if (fs::is_directory(outside / link))
            fs::create_directory_symlink(outside / link, repo / link);
        else
            fs::create_symlink(outside / link, repo / link);
        auto read = read_layout(repo);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, (repo / link).string() + " is a symbolic link; refused");
    }
}

TEST(ReadLayout, FlowIdComesFromTheFileOrderFromFlowOrderThenById) {
    secrets::testing::TempDir dir;
    // File name and flow id differ on purpose: ordering by file name would put this flow before
    // `press` could be told from `line1`.
    write_bytes(dir / "flows/line1.json", R"({"flow":{"id":"press","name":"P"},"nodes":[{"id":"n","type":"t"}]})");
    write_bytes(dir / "flows/b.json", R"({"flow":{"id":"b","name":"B"}})");
    write_bytes(dir / "flows/a.json", R"({"flow":{"id":"a","name":"A"}})");
    // This file and lookups/rows.json lack the suffixes the reader looks for. Parsing either would
    // fail, so a successful read shows that both were skipped.
    write_bytes(dir / "flows/readme.md", "not json");
    write_bytes(dir / "lookups/rows.json", "not json either");
    write_bytes(dir / "document.json", R"({"flow_order":["b"]})");
    auto read = read_layout(dir.path());
    ASSERT_TRUE(read) << read.error().message;
    std::vector<std::string> ids;
    for (const auto& f : read->document.flows) ids.push_back(f.id);
    // Only b is listed in document.json; a and press follow by id.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "press"}));
    // The node's file gives no `flow`, so the reader filled it in from the flow's id.
    EXPECT_EQ(read->document.nodes.at(0).extra.at("flow"), "press");
    EXPECT_TRUE(read->defs.lookups.empty());

    // With the order file gone, a moves ahead of b.
    fs::remove(dir / "document.json");
    auto by_id = read_layout(dir.path());
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->document.flows.front().id, "a");
}

TEST(ReadLayout, MessagesInCheckOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::string message;  // after the root for the first two
        // Set where the rest of the message comes from the JSON reader: the path in front is
        // checked, and some text must follow it.
        bool starts_with = false;
    };
    // The first two cases have no `flows` folder and then one without a .json file; both must give
    // the same message.
    const std::vector<Case> cases{
        {{{"tests/x.json", "{}"}},
         ": no flows/*.json found; this is not an exported layout (`kelm-loom export --dir \xE2\x80\xA6`)"},
        {{{"flows/x.md", "{}"}},
         ": no flows/*.json found; this is not an exported layout (`kelm-loom export --dir \xE2\x80\xA6`)"},
        {{{"flows/a.json", R"({"flow":{"id":"a"},"other":1})"}}, "flows/a.json: ", true},
        {{{"flows/a.json", "{"}}, "flows/a.json: ", true},
        {{{"flows/a.json", R"({"flow":{"id":"a"}})"}, {"flows/b.json", R"({"flow":{"id":"a"}})"}},
         "flows/b.json: flow 'a' is also defined in flows/a.json"},
        {{{"flows/a.json", kMain}, {"document.json", R"({"flow_order":[],"extra":{"nodes":[]}})"}},
         "document.json: extra.nodes would shadow the document's own `nodes`"},
        {{{"flows/a.json", kMain}, {"document.json", R"({"flow_order":["main","main"]})"}},
         "document.json: flow_order lists 'main' but no flows/*.json defines it (or lists it twice)"},
        {{{"flows/a.json", kMain}, {"document.json", R"({"flow_order":[],"more":1})"}}, "document.json: ", true},
        {{{"flows/a.json", R"({"flow":{"id":"a"},"nodes":[{"id":"n","type":"t","flow":"b"}]})"}},
         "flows/a.json: node 'n' says flow 'b' but sits in flow 'a'"},
        {{{"flows/a.json", kMain}, {"catalogue/x.json", kType},
          {"catalogue/y.json", kType}},
         "catalogue/y.json: event type 't' is defined twice"},
        {{{"flows/a.json", kMain}, {"lookups/x.schema.json", R"({"name":"t","kind":"xref"})"},
          {"lookups/y.schema.json", R"({"name":"t","kind":"xref"})"}},
         "lookups/y.schema.json: lookup table 't' is defined twice"},
        {{{"flows/a.json", kMain}, {"apps.json", "[1,"}}, "apps.json: ", true},
        {{{"flows/a.json", kMain}, {"vars.example.json", R"({"ok":"","9bad":""})"}},
         "vars.example.json: '9bad' is not a valid variable name"},
    };
    for (const auto& c : cases) {
        secrets::testing::TempDir dir;
        for (const auto& [path, bytes] : c.files) write_bytes(dir / path, bytes);
        auto read = read_layout(dir.path());
        ASSERT_FALSE(read) << c.message;
        const std::string& got = read.error().message;
        if (c.starts_with)
            EXPECT_TRUE(got.starts_with(c.message) && got.size() > c.message.size()) << got;
        else if (c.message.starts_with(": "))
            EXPECT_EQ(got, dir.path().string() + c.message);
        else
            EXPECT_EQ(got, c.message);
    }
    // The directory check comes first, so a missing root is reported as such and not as a layout
    // without flows.
    EXPECT_EQ(read_layout("/nonexistent/kelm").error().message, "/nonexistent/kelm: not a directory");
}

}  // namespace
}  // namespace kelm::release::layout
