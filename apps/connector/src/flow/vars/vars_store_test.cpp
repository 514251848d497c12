/*
 * Runs VarsStore against a temporary data directory and compares lookups, listings, file contents
 * and log lines with expected values. Tests change vars.json by hand or through the store, so
 * edits reaching the store and changes reaching the file are both covered. Time is a fixture
 * member that stands still until a test advances it, which makes the one-second file check
 * predictable. The last tests need no directory: they cover a store without a file, the source
 * words and the process-wide slot.
 */
#include "flow/vars/vars_store.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::vars {
namespace {

namespace fs = std::filesystem;
using secrets::testing::read_file;
using secrets::testing::TempDir;
using secrets::testing::write_file;

// A data directory with a store whose clock the test moves.
class VarsFixture : public ::testing::Test {
protected:
    // The clock reads now_ through the fixture at each call, so advance() also affects stores
    // built earlier. It captures this, so a store must not be used after the fixture is gone.
    std::shared_ptr<VarsStore> store_with(VarMap config) {
        return std::make_shared<VarsStore>(dir_.path(), std::move(config), [this] { return now_; });
    }
    fs::path file() const { return dir_ / "vars.json"; }
    // A hand edit whose modification time surely differs from the last one.
    void hand_edit(const std::string& text) {
        write_file(file(), text);
        // The offset grows with each edit: the first is stamped about 10 s ahead, the second about
        // 20 s, however quickly they follow each other. The stamp comes after the write, which
        // would otherwise replace it with the present time.
        edits_ += std::chrono::seconds(10);
        fs::last_write_time(file(), fs::file_time_type::clock::now() + edits_);
    }
    void advance(std::chrono::milliseconds by) { now_ += by; }

    TempDir dir_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    std::chrono::seconds edits_{0};
};

TEST_F(VarsFixture, TheFileOverridesTheConfigurationUntilRemoved) {
    hand_edit(R"({"vars":{"A":"2","F":"f"}})");
    auto store = store_with({{"A", "1"}, {"C", "c"}});
    EXPECT_EQ(store->get("A"), "2");
    EXPECT_EQ(store->get("C"), "c");
    EXPECT_EQ(store->get("missing"), std::nullopt);
    EXPECT_EQ(store->list(), (std::vector<VarEntry>{{"A", "2", true, VarSource::file_override},
                                                    {"C", "c", false, VarSource::config},
                                                    {"F", "f", true, VarSource::file}}));
    // Removal is accepted although A is configured, because vars.json holds an entry for it. Only
    // that entry goes, so the lookup falls back to 1 and F stays in the file.
    ASSERT_TRUE(store->remove("A"));
    EXPECT_EQ(store->get("A"), "1");
    EXPECT_EQ(read_file(file()), "{\n  \"vars\": {\n    \"F\": \"f\"\n  }\n}");
}

TEST_F(VarsFixture, ConfiguredValuesAndMissingNamesLookPastTheFile) {
    hand_edit(R"({"vars":{"A":"2","F":"f"}})");
    auto store = store_with({{"A", "1"}, {"C", "c"}});
    EXPECT_EQ(store->configured("A"), "1");
    EXPECT_EQ(store->configured("F"), std::nullopt);
    // A is in both places, F only in the file and C only in the configuration, so Z and Y remain,
    // in the order asked rather than sorted.
    EXPECT_EQ(missing_vars({"Z", "A", "F", "C", "Y"}, store.get()), (std::vector<std::string>{"Z", "Y"}));
    EXPECT_EQ(missing_vars({"A", "B"}, nullptr), (std::vector<std::string>{"A", "B"}));
}

TEST_F(VarsFixture, SetReportsWhetherItReplacedAndWritesTheFile) {
    auto store = store_with({});
    // False is a success that added a new name: a std::expected equals a plain value only when it
    // holds one, so an error would fail this check too.
    EXPECT_EQ(store->set("HOST", "a.example"), false);
    EXPECT_EQ(store->set("HOST", "b.example"), true);
    EXPECT_EQ(store->set("PORT", "8080"), false);
    EXPECT_EQ(store->get("HOST"), "b.example");
    EXPECT_EQ(read_file(file()), "{\n  \"vars\": {\n    \"HOST\": \"b.example\",\n    \"PORT\": \"8080\"\n  }\n}");
    // The content before the last write is kept beside it.
    EXPECT_EQ(read_file(dir_ / "vars.json.bak"), "{\n  \"vars\": {\n    \"HOST\": \"b.example\"\n  }\n}");
    // A second store on the directory sees the same values.
    EXPECT_EQ(store_with({})->get("PORT"), "8080");
}

TEST_F(VarsFixture, ConfiguredNamesChangeOnlyThroughAnOverride) {
    auto store = store_with({{"A", "1"}});
    auto refused = store->set("A", "2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VarsError::Kind::defined_in_config);
    EXPECT_EQ(refused.error().message(), "this variable is defined in the config file (`vars:`): change it there");
    EXPECT_FALSE(fs::exists(file()));

    // A hand edit adds an override; it may be changed at once.
    hand_edit(R"({"vars":{"A":"2"}})");
    // The clock has not moved since the refused set, so this passes only if set() reads the file
    // itself instead of waiting for the next one-second check.
    EXPECT_EQ(store->set("A", "3"), true);
    EXPECT_EQ(store->get("A"), "3");
}

TEST_F(VarsFixture, RemoveNamesWhatIsMissing) {
    auto store = store_with({{"A", "1"}});
    struct Case {
        const char* name;
        VarsError error;
    };
    // No vars.json exists here. A is known to the configuration alone, so it gets the config error
    // and not not_found. A malformed name counts as unknown: remove() does not answer it with the
    // naming rule.
    for (const Case& c : {Case{"B", VarsError::not_found()}, Case{"A", VarsError::defined_in_config()},
                          Case{"not a name", VarsError::not_found()}}) {
        auto removed = store->remove(c.name);
        ASSERT_FALSE(removed) << c.name;
        EXPECT_EQ(removed.error(), c.error) << c.name;
    }
    EXPECT_EQ(VarsError::not_found().message(), "no such variable");
}

TEST_F(VarsFixture, SetRefusesBadNamesAndValues) {
    auto store = store_with({});
    const std::string name_rule =
        "' is invalid: a letter or '_' followed by letters, digits, '_', '.' or '-' (at most 64)";
    struct Case {
        std::string name;
        std::string value;
        std::string message;
    };
    const std::vector<Case> cases{
        {std::string(65, 'a'), "v", "variable name '" + std::string(65, 'a') + name_rule},
        {"1A", "v", "variable name '1A" + name_rule},
        {"", "v", "variable name '" + name_rule},
        {"A", std::string(4097, 'x'), "a value is at most 4096 bytes"},
        {"A", "two\nlines", "a value cannot contain control characters or line breaks"},
        {"A", "${var:B}",
         "a value cannot contain `${` (variables are not nested; secrets stay ${secret:name} in the flow)"},
    };
    for (const auto& c : cases) {
        auto set = store->set(c.name, c.value);
        ASSERT_FALSE(set) << c.message;
        EXPECT_EQ(set.error(), VarsError::invalid(c.message));
    }
    // The longest name and value that pass, one below the refused 65 and 4097. An empty value is
    // accepted, unlike an empty name.
    EXPECT_EQ(store->set(std::string(64, 'a'), std::string(4096, 'x')), false);
    EXPECT_EQ(store->set("_a.b-c", ""), false);
}

TEST_F(VarsFixture, HandEditsShowOnceASecondHasPassed) {
    hand_edit(R"({"vars":{"A":"1"}})");
    auto store = store_with({});
    EXPECT_EQ(store->get("A"), "1");
    hand_edit(R"({"vars":{"A":"2"}})");
    // At 999 ms the old value still shows; one more millisecond makes exactly 1000, where the
    // check is due.
    advance(std::chrono::milliseconds(999));
    EXPECT_EQ(store->get("A"), "1");
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(store->get("A"), "2");

    // A deleted file empties the file's variables; the configuration stays.
    fs::remove(file());
    advance(std::chrono::seconds(1));
    EXPECT_EQ(store->get("A"), std::nullopt);
    EXPECT_EQ(store->list(), std::vector<VarEntry>{});
}

TEST_F(VarsFixture, ABrokenFileKeepsTheLastGoodValuesAndIsLoggedOncePerChange) {
    core::test_support::LogCapture log("kelm_loom::release::vars");
    hand_edit(R"({"vars":{"A":"1"}})");
    auto store = store_with({{"C", "c"}});
    EXPECT_EQ(store->get("A"), "1");

    // The null for B rejects the whole file, so the valid change of A to 2 is not taken either.
    hand_edit(R"({"vars":{"A":"2","B":null}})");
    advance(std::chrono::seconds(1));
    EXPECT_EQ(store->get("A"), "1");
    EXPECT_EQ(store->get("A"), "1");
    // Another check comes due and one is forced, but the modification time is unchanged, so the
    // error is not logged again.
    advance(std::chrono::seconds(5));
    EXPECT_EQ(store->get("A"), "1");
    load_vars_file(*store, true);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error: vars.json ignored: vars.json: 'B' must be a string, got null"});

    // Another broken edit is reported again.
    hand_edit("{\"vars\":");
    advance(std::chrono::seconds(1));
    EXPECT_EQ(store->get("C"), "c");
    ASSERT_EQ(log.lines().size(), 2U);
    EXPECT_TRUE(log.lines()[1].starts_with("error: vars.json ignored: " + file().string() + " is not valid JSON: "))
        << log.lines()[1];
}

TEST_F(VarsFixture, SetOverABrokenFileWritesTheLastGoodValuesAndKeepsTheBrokenText) {
    core::test_support::LogCapture log("kelm_loom::release::vars");
    hand_edit(R"({"vars":{"A":"1"}})");
    auto store = store_with({});
    EXPECT_EQ(store->get("A"), "1");
    hand_edit("{\"vars\": {\"A\": \"2\",");
    // The set reads the broken edit first, logs it and keeps A=1 from memory, then adds B. The A=2
    // in the broken text is not rescued; that text survives only in the corruptbak file.
    EXPECT_EQ(store->set("B", "b"), false);
    EXPECT_EQ(read_file(file()), "{\n  \"vars\": {\n    \"A\": \"1\",\n    \"B\": \"b\"\n  }\n}");
    EXPECT_EQ(read_file(dir_ / "vars.json.corruptbak"), "{\"vars\": {\"A\": \"2\",");
    EXPECT_EQ(log.lines().size(), 1U);
}

TEST_F(VarsFixture, AFailedWriteChangesNothing) {
    // The data directory is a file: vars.json cannot be written in it.
    write_file(dir_ / "data", "");
    auto store = std::make_shared<VarsStore>(dir_ / "data", VarMap{{"C", "c"}});
    auto set = store->set("A", "1");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), VarsError::Kind::storage);
    EXPECT_TRUE(set.error().message().starts_with("could not write vars.json: ")) << set.error().message();
    // The value must not linger in memory after the failed write, or lookups would serve something
    // the disk never received.
    EXPECT_EQ(store->get("A"), std::nullopt);
    EXPECT_EQ(store->list(), (std::vector<VarEntry>{{"C", "c", false, VarSource::config}}));
}

TEST(VarsStoreInMemory, HoldsTheConfigurationAndRefusesChanges) {
    auto store = VarsStore::in_memory({{"A", "1"}});
    EXPECT_EQ(store->path(), std::nullopt);
    EXPECT_EQ(store->get("A"), "1");
    const VarsError in_memory = VarsError::storage("this instance keeps its variables in memory only");
    EXPECT_EQ(store->set("B", "2").error(), in_memory);
    EXPECT_EQ(store->persist({}).error(), in_memory);
    EXPECT_EQ(store->get("B"), std::nullopt);
    // An unknown name is reported before the lack of a file matters, so this is not the storage
    // error that set() gives.
    EXPECT_EQ(store->remove("B").error(), VarsError::not_found());
}

TEST(VarSourceWords, AsTheApiShowsThem) {
    EXPECT_EQ(var_source_word(VarSource::config), "config");
    EXPECT_EQ(var_source_word(VarSource::file), "file");
    EXPECT_EQ(var_source_word(VarSource::file_override), "file_override");
}

TEST(CurrentVars, TheSlotHoldsTheLastStoreSet) {
    // The slot is shared by the whole process, so this holds only if no earlier test left a store
    // in it; the null set at the end restores that state.
    EXPECT_EQ(current_vars(), nullptr);
    auto first = VarsStore::in_memory({{"A", "1"}});
    auto second = VarsStore::in_memory({{"A", "2"}});
    set_current_vars(first);
    EXPECT_EQ(current_vars(), first);
    set_current_vars(second);
    EXPECT_EQ(current_vars()->get("A"), "2");
    // Replacing the store released the slot's reference, leaving the local pointer as the sole
    // owner.
    EXPECT_EQ(first.use_count(), 1);
    set_current_vars(nullptr);
    EXPECT_EQ(current_vars(), nullptr);
}

}  // namespace
}  // namespace kelm::release::vars
