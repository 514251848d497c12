/*
 * Checks the status codes and JSON bodies that the secrets handlers return for listing, setting
 * and removing local secrets. The handlers are static calls, so the tests reach them through
 * providers registered for the whole process: install builds the providers, hands them a
 * MemoryStore and registers them, and TearDown takes them away again. A test prepares or inspects
 * that store through the fixture's raw pointer. An error queued in the store is used up by the
 * next list, put or remove.
 */
#include "storage/secrets_api.hpp"

#include <gtest/gtest.h>

namespace kelm::storage {
namespace {

using api::ApiRequest;
using api::ApiResult;
using nlohmann::json;

// A local store in memory with the store's rules reduced to what the
// handlers pass on: names and values come back as given, errors as queued.
class MemoryStore final : public secrets::LocalSecrets {
public:
    std::map<std::string, std::string> values;
    std::optional<Error> next_error;
    // Only what writable() reports: put and remove still work here when it is false.
    bool has_key = true;

    // Leaves next_error alone and ignores the other two arguments, so an error queued before a
    // fetch waits for the next list, put or remove.
    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view) override {
        if (auto it = values.find(std::string(name)); it != values.end()) return std::optional(it->second);
        return std::optional<std::string>();
    }
    Result<std::vector<secrets::LocalSecretItem>> list() override {
        if (auto e = take_error()) return fail(*e);
        std::vector<secrets::LocalSecretItem> out;
        // std::map iterates in name order, so the items come out sorted however they were put in.
        // The fixed time lets a test compare whole bodies.
        for (const auto& [name, _] : values) out.push_back({name, "2026-01-02T03:04:05Z"});
        return out;
    }
    Result<bool> put(std::string_view name, std::string_view value) override {
        if (auto e = take_error()) return fail(*e);
        // Looked up before the write, because afterwards the name would exist in either case.
        const bool existed = values.contains(std::string(name));
        values[std::string(name)] = std::string(value);
        return existed;
    }
    Result<bool> remove(std::string_view name) override {
        if (auto e = take_error()) return fail(*e);
        // erase returns 0 or 1 for a map, so false means that the name was absent.
        return values.erase(std::string(name)) > 0;
    }
    bool writable() const override { return has_key; }

private:
    std::optional<Error> take_error() {
        // Moving from an optional leaves it engaged; without the reset the same error would come
        // back on later calls.
        auto e = std::move(next_error);
        next_error.reset();
        return e;
    }
};

class SecretsApiTest : public ::testing::Test {
protected:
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
        // Taken before the move below, which leaves local null. The providers own the store from
        // then on, so this pointer must not be used once they are gone.
        store = local.get();
        secrets::attach_secret_providers(*providers, std::move(local));
        // A test may install twice, as ListBodies does, so the earlier providers go before the new
        // ones are registered.
        secrets::clear_secret_providers();
        secrets::install_secret_providers(providers);
    }
    // The registration is not part of the fixture object; providers left in place would still be
    // there for the next test.
    void TearDown() override { secrets::clear_secret_providers(); }

    static ApiRequest named(std::string name, std::string body = "") {
        ApiRequest r;
        r.params["name"] = std::move(name);
        r.body = std::move(body);
        r.principal = "admin";
        return r;
    }

    MemoryStore* store = nullptr;
};

// JSON equality ignores the order of object keys but not the order of array items.
void expect_reply(const ApiResult& got, int status, const json& body) {
    EXPECT_EQ(got.status, status) << got.body.dump();
    EXPECT_EQ(got.body, body);
}

TEST_F(SecretsApiTest, NotInitialisedAfterTheBodyIsRead) {
    // Sets up the empty state itself, so the result does not depend on which tests ran before.
    secrets::clear_secret_providers();
    const json unavailable = {{"ok", false}, {"error", "secrets are not initialised"}};
    expect_reply(SecretsApi::list(), 503, unavailable);
    expect_reply(SecretsApi::set(named("a", R"({"value":"v"})")), 503, unavailable);
    expect_reply(SecretsApi::remove(named("a")), 503, unavailable);
    // A malformed body is refused before the providers are looked for.
    const ApiResult bad = SecretsApi::set(named("a", R"({"val":"v"})"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["ok"], false);
    EXPECT_NE(bad.body["error"].get<std::string>().find("missing field `value`"), std::string::npos);
}

TEST_F(SecretsApiTest, ListBodies) {
    install(false);
    expect_reply(SecretsApi::list(), 200,
                 {{"local", {{"writable", true}, {"file", "secrets.enc"}, {"items", json::array()}}},
                  {"vault", {{"configured", false}}},
                  {"reference", "${secret:name}"}});
    install(true);
    // b is given first, yet the reply must start with a, the order in which the store lists.
    store->values = {{"b", "secret-b"}, {"a", "secret-a"}};
    store->has_key = false;
    const ApiResult listed = SecretsApi::list();
    expect_reply(listed, 200,
                 {{"local",
                   {{"writable", false},
                    {"file", "secrets.enc"},
                    {"items",
                     {{{"name", "a"}, {"updated_at", "2026-01-02T03:04:05Z"}},
                      {{"name", "b"}, {"updated_at", "2026-01-02T03:04:05Z"}}}}}},
                  {"vault", {{"configured", true}}},
                  {"reference", "${secret:name}"}});
    // Names and times may appear in a listing, a stored value may not.
    EXPECT_EQ(listed.body.dump().find("secret-a"), std::string::npos);
}

TEST_F(SecretsApiTest, SetAndRemove) {
    install(false);
    // The slash is part of the name and must come back unchanged; the extra note field does not
    // make the body invalid.
    expect_reply(SecretsApi::set(named("erp/token", R"({"value":"s3cret","note":"ignored"})")), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", false}});
    expect_reply(SecretsApi::set(named("erp/token", R"({"value":"s3cret-2"})")), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", true}});
    EXPECT_EQ(store->values.at("erp/token"), "s3cret-2");
    expect_reply(SecretsApi::remove(named("erp/token")), 200, {{"ok", true}, {"name", "erp/token"}});
    // The first remove erased the entry, so the same request now gets false from the store, which
    // the handler turns into a 404.
    expect_reply(SecretsApi::remove(named("erp/token")), 404,
                 {{"ok", false}, {"error", "no local secret named 'erp/token'"}});
}

TEST_F(SecretsApiTest, BodyShapesTheReaderRefuses) {
    install(false);
    // The repeated key needs a check of its own in the reader, since a default nlohmann parse
    // accepts it.
    for (const std::string body : {"", "not json", R"({"value":"a","value":"b"})", R"({"value":1})", "[]"}) {
        const ApiResult r = SecretsApi::set(named("a", body));
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body["ok"], false) << body;
    }
    // A 400 alone would not show that nothing was written; the empty map does.
    EXPECT_TRUE(store->values.empty());
}

TEST_F(SecretsApiTest, StoreErrorsByKind) {
    install(false);
    struct Case {
        Error error;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {secrets::secret_not_found("gone"), 404, "gone"},
        {secrets::secret_other("/data/secrets.enc is corrupt"), 500, "/data/secrets.enc is corrupt"},
        {secrets::secret_no_master_key(), 409, std::string(secrets::kNoMasterKeyMessage)},
        {secrets::secret_invalid("secret name 'a..b' is invalid: use letters, digits and _ . - / (at most 128)"), 400,
         "secret name 'a..b' is invalid: use letters, digits and _ . - / (at most 128)"},
    };
    for (const auto& c : cases) {
        const json want = {{"ok", false}, {"error", c.message}};
        // The store drops an error once it has returned it, so it is queued again before each of
        // the three calls.
        store->next_error = c.error;
        expect_reply(SecretsApi::list(), c.status, want);
        store->next_error = c.error;
        expect_reply(SecretsApi::set(named("a", R"({"value":"v"})")), c.status, want);
        store->next_error = c.error;
        // An error from the store keeps its own text even for a 404, unlike the false result in
        // SetAndRemove, where the reply names the secret.
        expect_reply(SecretsApi::remove(named("a")), c.status, want);
    }
}

}  // namespace
}  // namespace kelm::storage
