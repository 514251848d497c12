// The app store's side of a version's definitions: the document a snapshot
// takes, the problems that refuse one, and a whole document put back.
#include "apps/store/apps_definitions.hpp"

#include <gtest/gtest.h>

#include "apps/store/apps_store_test_support.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::valid_app;

json entry_json(const std::string& key, const json& draft, const std::string& slug, const std::string& id = "") {
    return {{"id", id.empty() ? key : id}, {"slug", slug},    {"draft", draft},   {"rev", 1},
            {"published_rev", 0},          {"updated_at", 1}, {"updated_by", "a"}};
}

TEST(AppsDocumentProblems, EveryEntryIsCheckedInKeyOrder) {
    const std::string long_key(49, 'a');
    json doc = {{"schema", 1},
                {"apps",
                 {{"b", entry_json("b", valid_app("b"), "same")},
                  {"c", entry_json("c", valid_app("c"), "same")},
                  {"d", entry_json("d", testing::broken_app("d"), "d")},
                  {"e", entry_json("e", valid_app("e"), "e", "x")},
                  {"f", entry_json("f", valid_app("payroll"), "f")},
                  {"g", entry_json("g", valid_app("g"), "g")},
                  {long_key, entry_json(long_key, valid_app("a"), "long")}}}};
    doc["apps"]["d"]["published"] = testing::broken_app("d");
    // A definition under another app's key would reach that app's records.
    doc["apps"]["g"]["published"] = valid_app("payroll");
    const auto problems = apps_document_problems(doc);
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "app key '" + long_key + "' does not match its id '" + long_key + "'",
                            "app '" + long_key + "': the draft's id 'a' is not its key",
                            "the slug 'same' is used twice",
                            "d draft pages[0]: a page is missing the required field 'title'",
                            "d draft pages[0]: a page is missing the required field 'components'",
                            "d published pages[0]: a page is missing the required field 'title'",
                            "d published pages[0]: a page is missing the required field 'components'",
                            "app key 'e' does not match its id 'x'",
                            "app 'f': the draft's id 'payroll' is not its key",
                            "app 'g': the published definition's id 'payroll' is not its key",
                        }));

    const auto unreadable = apps_document_problems(json{{"apps", json::object()}});
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_TRUE(unreadable[0].starts_with("apps document: ")) << unreadable[0];
}

TEST(AppsFileDefinitions, ReplaceSavesTheWholeDocumentOrNothing) {
    testing::DataDir dir;
    auto store = *AppsFile::load(dir.path());
    ASSERT_TRUE(store->write_app(valid_app("old"), std::nullopt, "a", {}));
    AppsFileDefinitions defs([store] { return store; });
    const json before = defs.document();

    json doc = {{"schema", 1}, {"apps", {{"new", entry_json("new", valid_app("new"), "new")}}}, {"seeded", {"x"}}};
    json bad = doc;
    bad["apps"]["new"]["slug"] = "new";
    bad["apps"]["zz"] = entry_json("zz", valid_app("zz"), "new");
    auto refused = defs.replace(bad, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the slug 'new' is used twice");
    EXPECT_EQ(defs.document(), before);

    const auto replaced = defs.replace(doc, std::nullopt);
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_EQ((*replaced)->before, before);
    EXPECT_EQ((*replaced)->written, defs.document());
    EXPECT_FALSE(store->get("old"));
    EXPECT_EQ(store->get("new")->slug, "new");
    EXPECT_EQ(json::parse(testing::read_text(dir / "apps.json"))["seeded"], json::array({"x"}));
}

// Putting a document back only over the one expected: an app saved in
// between (an edit the API confirmed) stays, and nothing is written.
TEST(AppsFileDefinitions, AReplaceOverAnExpectedDocumentLeavesAnEditMadeMeanwhile) {
    testing::DataDir dir;
    auto store = *AppsFile::load(dir.path());
    ASSERT_TRUE(store->write_app(valid_app("old"), std::nullopt, "a", {}));
    AppsFileDefinitions defs([store] { return store; });
    const json before = defs.document();
    const json doc = {{"schema", 1}, {"apps", {{"new", entry_json("new", valid_app("new"), "new")}}}};
    const auto applied = defs.replace(doc, std::nullopt);
    ASSERT_TRUE(applied && *applied);

    ASSERT_TRUE(store->write_app(valid_app("bob"), std::nullopt, "bob", {}));
    const json edited = defs.document();
    const auto put_back = defs.replace(before, (*applied)->written);
    ASSERT_TRUE(put_back);
    EXPECT_FALSE(*put_back);
    EXPECT_EQ(defs.document(), edited);
    EXPECT_TRUE(store->get("bob"));

    // Untouched since, it goes back.
    const auto again = defs.replace(doc, edited);
    ASSERT_TRUE(again && *again);
    ASSERT_TRUE(defs.replace(before, (*again)->written).value());
    EXPECT_EQ(defs.document(), before);
}

}  // namespace
}  // namespace kelm::apps
