/*
 * Checks the secrets handlers by calling them directly, without a server, and comparing status and
 * whole JSON body. One fixture puts an in-memory store behind them, so that errors can be queued
 * and stored values inspected; the other uses a store backed by a file in a temporary directory,
 * for the name, size and master key rules. Both work through the process-wide provider set: a test
 * installs a set, calls the handlers, and the fixture clears the set afterwards.
 */
#include "api/routes/secrets.hpp"

#include <gtest/gtest.h>

#include "secrets/secrets_test_support.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using secrets::attach_secret_providers;
using secrets::clear_secret_providers;
using secrets::install_secret_providers;
using secrets::kNoMasterKeyMessage;
using secrets::LocalSecretItem;
using secrets::LocalSecrets;
using secrets::MasterKeyRef;
using secrets::secret_invalid;
using secrets::secret_no_master_key;
using secrets::secret_not_found;
using secrets::secret_other;
using secrets::testing::local_set;
using secrets::testing::no_key_read_error;
using secrets::testing::resolved;
using secrets::testing::TempDir;
using secrets::testing::test_key;

// A local store in memory with the store's rules reduced to what the
// handlers pass on: names and values come back as given, errors as queued.
class MemoryStore final : public LocalSecrets {
public:
    std::map<std::string, std::string> values;
    // Fails the next list, put or remove and is then used up; fetch does not look at it.
    std::optional<Error> next_error;
    bool has_key = true;

    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view) override {
        // A missing name is an empty optional inside a successful result, not an error.
        if (auto it = values.find(std::string(name)); it != values.end()) return std::optional(it->second);
        return std::optional<std::string>();
    }
    Result<std::vector<LocalSecretItem>> list() override {
        if (auto e = take_error()) return fail(*e);
        std::vector<LocalSecretItem> out;
        // The map iterates in name order and the time is fixed, so the expected list can be
        // written out literally.
        for (const auto& [name, _] : values) out.push_back({name, "2026-01-02T03:04:05Z"});
        return out;
    }
    Result<bool> put(std::string_view name, std::string_view value) override {
        if (auto e = take_error()) return fail(*e);
        // Has to be asked before the assignment below, since operator[] creates the entry and the
        // answer would then be true for a new name too.
        const bool existed = values.contains(std::string(name));
        values[std::string(name)] = std::string(value);
        return existed;
    }
    Result<bool> remove(std::string_view name) override {
        if (auto e = take_error()) return fail(*e);
        // erase() returns how many entries went, 0 or 1 for a map, which gives the existed answer.
        return values.erase(std::string(name)) > 0;
    }
    bool writable() const override { return has_key; }

private:
    std::optional<Error> take_error() {
        auto e = std::move(next_error);
        // A moved-from optional still counts as holding a value, so without the reset the
        // following calls would fail as well.
        next_error.reset();
        return e;
    }
};

class SecretsApiTest : public ::testing::Test {
protected:
    // Builds a set from a configuration with or without a vault and attaches a new MemoryStore to
    // it. A second call within a test starts over with an empty store, and the store pointer then
    // refers to the new one.
    void install(bool with_vault) {
        secrets::SecretsConfig cfg;
        if (with_vault) {
            secrets::VaultConfig v;
            v.addr = "https://vault.example:8200";
            v.token = "t";
            cfg.vault = v;
        }
        auto built = secrets::SecretProviders::from_config(cfg, "/data", nullptr);
        ASSERT_TRUE(built);
        auto providers = std::make_shared<secrets::SecretProviders>(std::move(*built));
        auto local = std::make_unique<MemoryStore>();
        // The raw pointer is taken before ownership moves into the set; it is good for as long as
        // that set lives.
        store = local.get();
        attach_secret_providers(*providers, std::move(local));
        // The earlier set goes before the new one comes in, as ListBodies installs twice.
        clear_secret_providers();
        install_secret_providers(providers);
    }
    // The installed set is shared by the whole process, so it would otherwise still be there for
    // the next test.
    void TearDown() override { clear_secret_providers(); }

    MemoryStore* store = nullptr;
};

// Compares the body as a whole, so an additional key fails the test just as a missing one does.
// The body is printed when the status differs, because it holds the error text.
void expect_reply(const ApiReply& got, int status, const json& body) {
    EXPECT_EQ(got.status, status) << got.body.dump();
    EXPECT_EQ(got.body, body);
}

TEST_F(SecretsApiTest, NotInitialisedAfterTheBodyIsRead) {
    // No install() here: the three handlers must find no set at all.
    clear_secret_providers();
    const json unavailable = {{"ok", false}, {"error", "secrets are not initialised"}};
    expect_reply(SecretsApi::list(), 503, unavailable);
    expect_reply(SecretsApi::set("a", R"({"value":"v"})"), 503, unavailable);
    expect_reply(SecretsApi::remove("a"), 503, unavailable);
    // A malformed body is refused before the providers are looked for.
    const ApiReply bad = SecretsApi::set("a", R"({"val":"v"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["ok"], false);
    // Just the core of the reader's message is looked for, so the text around it may change.
    EXPECT_NE(bad.body["error"].get<std::string>().find("missing field `value`"), std::string::npos);
}

TEST_F(SecretsApiTest, ListBodies) {
    install(false);
    expect_reply(SecretsApi::list(), 200,
                 {{"local", {{"writable", true}, {"file", "secrets.enc"}, {"items", json::array()}}},
                  {"vault", {{"configured", false}}},
                  {"reference", "${secret:name}"}});
    install(true);
    // Given as b, a and expected back as a, b. The values differ from the names so that the search
    // at the end can tell whether one slipped into the reply.
    store->values = {{"b", "secret-b"}, {"a", "secret-a"}};
    // A store that cannot be written still lists its items with status 200.
    store->has_key = false;
    const ApiReply listed = SecretsApi::list();
    expect_reply(listed, 200,
                 {{"local",
                   {{"writable", false},
                    {"file", "secrets.enc"},
                    {"items",
                     {{{"name", "a"}, {"updated_at", "2026-01-02T03:04:05Z"}},
                      {{"name", "b"}, {"updated_at", "2026-01-02T03:04:05Z"}}}}}},
                  {"vault", {{"configured", true}}},
                  {"reference", "${secret:name}"}});
    EXPECT_EQ(listed.body.dump().find("secret-a"), std::string::npos);
}

TEST_F(SecretsApiTest, SetAndRemove) {
    install(false);
    // The first write of a name answers replaced false, and the second true. The note key shows
    // that unknown keys do not stop a write.
    expect_reply(SecretsApi::set("erp/token", R"({"value":"s3cret","note":"ignored"})"), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", false}});
    expect_reply(SecretsApi::set("erp/token", R"({"value":"s3cret-2"})"), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", true}});
    EXPECT_EQ(store->values.at("erp/token"), "s3cret-2");
    expect_reply(SecretsApi::remove("erp/token"), 200, {{"ok", true}, {"name", "erp/token"}});
    // The same delete again is 404, which shows that the first one took the entry out.
    expect_reply(SecretsApi::remove("erp/token"), 404, {{"ok", false}, {"error", "no local secret named 'erp/token'"}});
}

TEST_F(SecretsApiTest, BodyShapesTheReaderRefuses) {
    install(false);
    // In turn an empty body, text that is not JSON, a repeated key, a number as the value, and an
    // array in place of the object.
    for (const std::string body : {"", "not json", R"({"value":"a","value":"b"})", R"({"value":1})", "[]"}) {
        const ApiReply r = SecretsApi::set("a", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body["ok"], false) << body;
    }
    // The bodies share one store, so a single check at the end covers them together.
    EXPECT_TRUE(store->values.empty());
}

TEST_F(SecretsApiTest, StoreErrorsByKind) {
    install(false);
    struct Case {
        Error error;
        int status;
        std::string message;
    };
    // One case for each branch of secret_error_reply(), with secret_other standing for the default
    // branch.
    const Case cases[] = {
        {secret_not_found("gone"), 404, "gone"},
        {secret_other("/data/secrets.enc is corrupt"), 500, "/data/secrets.enc is corrupt"},
        {secret_no_master_key(), 409, std::string(kNoMasterKeyMessage)},
        {secret_invalid("secret name 'a..b' is invalid: use letters, digits and _ . - / (at most 128)"), 400,
         "secret name 'a..b' is invalid: use letters, digits and _ . - / (at most 128)"},
    };
    for (const auto& c : cases) {
        const json want = {{"ok", false}, {"error", c.message}};
        // Queued again before each handler call, because the store hands an error out once.
        store->next_error = c.error;
        expect_reply(SecretsApi::list(), c.status, want);
        store->next_error = c.error;
        expect_reply(SecretsApi::set("a", R"({"value":"v"})"), c.status, want);
        store->next_error = c.error;
        expect_reply(SecretsApi::remove("a"), c.status, want);
    }
}

// Runs the handlers on a store that keeps its secrets in a file. The directory belongs to the
// fixture and not to the installed set, so a test can install again, with another key or none, and
// meet the file it wrote before.
class SecretsApiWithFile : public ::testing::Test {
protected:
    // A null key stands for a set that runs without a master key.
    void install(MasterKeyRef key) {
        auto set = local_set(dir, std::move(key));
        ASSERT_TRUE(set);
        clear_secret_providers();
        install_secret_providers(set);
    }
    void TearDown() override { clear_secret_providers(); }

    // Goes through the JSON writer so that any needed escaping of the value is done.
    static std::string value_body(const std::string& value) { return json{{"value", value}}.dump(); }

    // The file need not exist; several tests check that a refused write did not create it.
    std::filesystem::path file() const { return dir / "secrets.enc"; }

    TempDir dir;
};

json api_error_body(const std::string& message) {
    return {{"ok", false}, {"error", message}};
}

// A value sent as another type than a string is refused without quoting it.
TEST_F(SecretsApiTest, AValueOfAnotherTypeIsNotQuotedInTheRefusal) {
    install(false);
    // These are raw JSON fragments put into the body without quotes, so true gives {"value":true}.
    // The distinctive digits would show up in the exact comparison if the reply quoted them.
    for (const std::string value : {"98765432123", "-98765.4321", "true", R"(["9876543"])", R"({"pin":"9876543"})"}) {
        expect_reply(SecretsApi::set("pin", R"({"value":)" + value + "}"), 400,
                     api_error_body("value: a secret value must be a JSON string"));
    }
    // The whole body a value.
    for (const std::string body : {R"("hunter2-secret")", "98765432123"})
        expect_reply(SecretsApi::set("pin", body), 400,
                     api_error_body(R"(the body must be a JSON object {"value": string})"));
    EXPECT_TRUE(store->values.empty());
}

TEST_F(SecretsApiWithFile, BadNamesAndValuesAreRefusedWithoutWriting) {
    install(test_key());
    const std::string invalid_tail = "' is invalid: use letters, digits and _ . - / (at most 128)";
    struct Case {
        std::string name;
        std::string value;
        std::string message;
    };
    // The long entries lie one past the limits: 129 characters for a name of at most 128, and
    // 65537 bytes for a value of at most 65536. The empty value lies one below the lower limit of
    // 1.
    const std::vector<Case> cases = {
        {"a..b", "v-long-enough", "secret name 'a..b" + invalid_tail},
        {"/abs", "v-long-enough", "secret name '/abs" + invalid_tail},
        {std::string(129, 'n'), "v-long-enough", "secret name '" + std::string(129, 'n') + invalid_tail},
        {"good", "", "a secret value must be 1..=65536 bytes"},
        {"good", std::string(65537, 'v'), "a secret value must be 1..=65536 bytes"},
    };
    for (const auto& c : cases) {
        // Cut to ten characters, or the 129-character name would fill the trace.
        SCOPED_TRACE(c.name.substr(0, 10));
        expect_reply(SecretsApi::set(c.name, value_body(c.value)), 400, api_error_body(c.message));
        // The cases share one directory, so the file must still be absent after those before it as
        // well.
        EXPECT_FALSE(std::filesystem::exists(file()));
    }
    // No name rule on delete: a malformed name simply is not there.
    for (const std::string name : {"a..b", "/abs"}) {
        expect_reply(SecretsApi::remove(name), 404, api_error_body("no local secret named '" + name + "'"));
    }
}

TEST_F(SecretsApiWithFile, WithoutAMasterKey) {
    const std::string no_key = "the local secrets store needs KELM_MASTER_KEY (see `kelm-loom secret keygen`)";
    // No file: listing and deleting work, writing does not.
    install(nullptr);
    expect_reply(SecretsApi::list(), 200,
                 {{"local", {{"writable", false}, {"file", "secrets.enc"}, {"items", json::array()}}},
                  {"vault", {{"configured", false}}},
                  {"reference", "${secret:name}"}});
    // A write needs the key even when there is no file to read yet.
    expect_reply(SecretsApi::set("erp_token", value_body("tok-erp-1234")), 409, api_error_body(no_key));
    EXPECT_FALSE(std::filesystem::exists(file()));
    expect_reply(SecretsApi::remove("erp_token"), 404, api_error_body("no local secret named 'erp_token'"));

    // A file written under a key: it cannot be read without one.
    install(test_key());
    ASSERT_EQ(SecretsApi::set("erp_token", value_body("tok-erp-1234")).status, 200);
    // The encrypted bytes are kept so that the end of the test can show that the refused calls
    // changed nothing.
    const std::string before = secrets::testing::read_file(file());
    // Same directory, now without the key. List and delete have to read the file and fail with
    // 500, while a write is refused with 409 for the missing key, just as it was without a file.
    install(nullptr);
    expect_reply(SecretsApi::list(), 500, api_error_body(no_key_read_error(dir)));
    expect_reply(SecretsApi::set("erp_token", value_body("tok-other")), 409, api_error_body(no_key));
    expect_reply(SecretsApi::remove("erp_token"), 500, api_error_body(no_key_read_error(dir)));
    EXPECT_EQ(secrets::testing::read_file(file()), before);
}

TEST_F(SecretsApiWithFile, PutTwiceReplaces) {
    install(test_key());
    expect_reply(SecretsApi::set("erp/token", value_body("tok-first")), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", false}});
    expect_reply(SecretsApi::set("erp/token", value_body("tok-second")), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", true}});

    const ApiReply listed = SecretsApi::list();
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["local"]["writable"], true);
    ASSERT_EQ(listed.body["local"]["items"].size(), 1U);
    EXPECT_EQ(listed.body["local"]["items"][0]["name"], "erp/token");
    // Both values start with tok-, so one search covers the old and the new one.
    EXPECT_EQ(listed.body.dump().find("tok-"), std::string::npos);

    // The file holds the second value for a set that starts afresh.
    auto fresh = local_set(dir, test_key());
    ASSERT_TRUE(fresh);
    // Resolving is how a value is read back here, as no handler returns one.
    EXPECT_EQ(resolved(*fresh, "secret:erp/token"), "tok-second");
}

TEST_F(SecretsApiWithFile, DeleteOfAMissingNameLeavesTheFile) {
    install(test_key());
    ASSERT_EQ(SecretsApi::set("kept", value_body("kept-value")).status, 200);
    const std::string before = secrets::testing::read_file(file());
    // The write time is compared besides the bytes, since a rewrite with equal content would leave
    // the bytes the same.
    const auto written = std::filesystem::last_write_time(file());

    expect_reply(SecretsApi::remove("gone"), 404, api_error_body("no local secret named 'gone'"));
    EXPECT_EQ(secrets::testing::read_file(file()), before);
    EXPECT_EQ(std::filesystem::last_write_time(file()), written);

    expect_reply(SecretsApi::remove("kept"), 200, {{"ok", true}, {"name", "kept"}});
    expect_reply(SecretsApi::remove("kept"), 404, api_error_body("no local secret named 'kept'"));
    auto fresh = local_set(dir, test_key());
    ASSERT_TRUE(fresh);
    // The helper returns a failure as text, so this compares the error of a set that read the file
    // after the delete.
    EXPECT_EQ(resolved(*fresh, "secret:kept"), "error 404: secret 'kept' not found (looked in: local)");
}

}  // namespace
}  // namespace kelm::api::routes
