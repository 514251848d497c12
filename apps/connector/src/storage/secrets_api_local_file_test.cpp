// The secrets routes over a real local secrets file.
#include "storage/secrets_api.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "secrets/local_secrets_test_support.hpp"

namespace kelm::storage {
namespace {

using api::ApiRequest;
using api::ApiResult;
using nlohmann::json;
using secrets::testing::local_set;
using secrets::testing::no_key_read_error;
using secrets::testing::resolved;
using secrets::testing::TempDir;
using secrets::testing::test_key;

// Holds the directory for a whole test, so that successive installs with different keys meet the
// same file.
class SecretsApiWithFile : public ::testing::Test {
protected:
    // Clears the previous set before installing the new one. A failed ASSERT leaves this helper
    // only, and the calling test goes on.
    void install(secrets::MasterKeyRef key) {
        auto set = local_set(dir, std::move(key));
        ASSERT_TRUE(set);
        secrets::clear_secret_providers();
        secrets::install_secret_providers(set);
    }
    // Without this the global set would carry over into the next test, still bound to this
    // directory.
    void TearDown() override { secrets::clear_secret_providers(); }

    // Handlers are called without a router, so the path parameter is filled in by hand and a slash
    // in the name needs no encoding.
    static ApiRequest named(std::string name, std::string body = "") {
        ApiRequest r;
        r.params["name"] = std::move(name);
        r.body = std::move(body);
        r.principal = "admin";
        return r;
    }
    static std::string value_body(const std::string& value) { return json{{"value", value}}.dump(); }

    std::filesystem::path file() const { return dir / "secrets.enc"; }

    TempDir dir;
};

// Whole bodies are compared, so an unexpected extra field fails as well. On a wrong status the
// body is printed for its message.
void expect_reply(const ApiResult& got, int status, const json& body) {
    EXPECT_EQ(got.status, status) << got.body.dump();
    EXPECT_EQ(got.body, body);
}

// The shape shared by the error replies: ok is false and error holds the text.
json api_error_body(const std::string& message) {
    return {{"ok", false}, {"error", message}};
}

// Each case must give 400 and leave no file behind. Since the directory starts empty, the mere
// existence of the file would prove a write.
TEST_F(SecretsApiWithFile, BadNamesAndValuesAreRefusedWithoutWriting) {
    install(test_key());
    const std::string invalid_tail = "' is invalid: use letters, digits and _ . - / (at most 128)";
    struct Case {
        std::string name;
        std::string value;
        std::string message;
    };
    // The last three cases sit just outside the limits: a name of 129 characters, then values of 0
    // and 65537 bytes. The first two names break the rule by their form, not by a forbidden
    // character.
    const std::vector<Case> cases = {
        {"a..b", "v-long-enough", "secret name 'a..b" + invalid_tail},
        {"/abs", "v-long-enough", "secret name '/abs" + invalid_tail},
        {std::string(129, 'n'), "v-long-enough", "secret name '" + std::string(129, 'n') + invalid_tail},
        {"good", "", "a secret value must be 1..=65536 bytes"},
        {"good", std::string(65537, 'v'), "a secret value must be 1..=65536 bytes"},
    };
    for (const auto& c : cases) {
        // Ten characters are enough to tell the names apart without printing the long one.
        SCOPED_TRACE(c.name.substr(0, 10));
        expect_reply(SecretsApi::set(named(c.name, value_body(c.value))), 400, api_error_body(c.message));
        EXPECT_FALSE(std::filesystem::exists(file()));
    }
    // No name rule on delete: a malformed name simply is not there.
    for (const std::string name : {"a..b", "/abs"}) {
        expect_reply(SecretsApi::remove(named(name)), 404, api_error_body("no local secret named '" + name + "'"));
    }
}

// Without a key the replies depend on the file. While it is absent, the store acts as an empty one
// that cannot be written; once it exists, listing and deleting fail because both need its
// contents.
TEST_F(SecretsApiWithFile, WithoutAMasterKey) {
    const std::string no_key = "the local secrets store needs KELM_MASTER_KEY (see `kelm-loom secret keygen`)";
    // No file: listing and deleting work, writing does not.
    install(nullptr);
    // Comparing the full reply also pins the empty item list and the vault shown as not
    // configured.
    expect_reply(SecretsApi::list(), 200,
                 {{"local", {{"writable", false}, {"file", "secrets.enc"}, {"items", json::array()}}},
                  {"vault", {{"configured", false}}},
                  {"reference", "${secret:name}"}});
    expect_reply(SecretsApi::set(named("erp_token", value_body("tok-erp-1234"))), 409, api_error_body(no_key));
    EXPECT_FALSE(std::filesystem::exists(file()));
    expect_reply(SecretsApi::remove(named("erp_token")), 404, api_error_body("no local secret named 'erp_token'"));

    // A file written under a key: it cannot be read without one.
    install(test_key());
    ASSERT_EQ(SecretsApi::set(named("erp_token", value_body("tok-erp-1234"))).status, 200);
    // Raw bytes, compared again after the three refused calls.
    const std::string before = secrets::testing::read_file(file());
    install(nullptr);
    expect_reply(SecretsApi::list(), 500, api_error_body(no_key_read_error(dir)));
    // The write is turned down for the missing key, 409, although the file is unreadable too.
    expect_reply(SecretsApi::set(named("erp_token", value_body("tok-other"))), 409, api_error_body(no_key));
    expect_reply(SecretsApi::remove(named("erp_token")), 500, api_error_body(no_key_read_error(dir)));
    EXPECT_EQ(secrets::testing::read_file(file()), before);
}

// Putting the same name twice must leave one entry with the later value, in the installed set and
// on disk.
TEST_F(SecretsApiWithFile, PutTwiceReplaces) {
    install(test_key());
    expect_reply(SecretsApi::set(named("erp/token", value_body("tok-first"))), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", false}});
    expect_reply(SecretsApi::set(named("erp/token", value_body("tok-second"))), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", true}});

    const ApiResult listed = SecretsApi::list();
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["local"]["writable"], true);
    ASSERT_EQ(listed.body["local"]["items"].size(), 1U);
    EXPECT_EQ(listed.body["local"]["items"][0]["name"], "erp/token");
    // The shared "tok-" prefix lets one search cover both values; the listed name "erp/token" has
    // no "tok-" in it.
    EXPECT_EQ(listed.body.dump().find("tok-"), std::string::npos);

    // The file holds the second value for a set that starts afresh.
    auto fresh = local_set(dir, test_key());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(resolved(*fresh, "secret:erp/token"), "tok-second");
}

// First deletes a name that is not there, which must leave the file alone, then one that is, which
// must remove it for good.
TEST_F(SecretsApiWithFile, DeleteOfAMissingNameLeavesTheFile) {
    install(test_key());
    ASSERT_EQ(SecretsApi::set(named("kept", value_body("kept-value"))).status, 200);
    const std::string before = secrets::testing::read_file(file());
    // The time catches a rewrite that happened to produce the same bytes.
    const auto written = std::filesystem::last_write_time(file());

    expect_reply(SecretsApi::remove(named("gone")), 404, api_error_body("no local secret named 'gone'"));
    EXPECT_EQ(secrets::testing::read_file(file()), before);
    EXPECT_EQ(std::filesystem::last_write_time(file()), written);

    expect_reply(SecretsApi::remove(named("kept")), 200, {{"ok", true}, {"name", "kept"}});
    // A repeated delete is a 404, not a second success.
    expect_reply(SecretsApi::remove(named("kept")), 404, api_error_body("no local secret named 'kept'"));
    // A new set has nothing in memory from the earlier calls, so its 404 shows that the removal
    // reached the file.
    auto fresh = local_set(dir, test_key());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(resolved(*fresh, "secret:kept"), "error 404: secret 'kept' not found (looked in: local)");
}

}  // namespace
}  // namespace kelm::storage
