/*
 * Exercises the encrypted local secrets file at two levels: references resolved through a provider
 * set, and the SecretsApi handlers called directly on an installed set. Tests write through one
 * set and often build a second on the same directory, so that a value can only have come from
 * disk. The resolution helper runs the asynchronous and the blocking path and turns either result
 * into one string to compare. The handler tests share the process-wide installed set, which the
 * fixture replaces on install and clears after a test. Most state lives in a temporary directory;
 * the masking test also touches the global registrar and registry.
 */
#include "storage/local_secrets_file.hpp"

#include <gtest/gtest.h>

#include "storage/sealed.hpp"
#include "storage/secret_registry.hpp"
#include "storage/secrets_api.hpp"
#include "storage/secrets_test_support.hpp"

namespace kelm::storage {
namespace {

using api::ApiRequest;
using api::ApiResult;
using nlohmann::json;
using testing::key_from;
using testing::TempDir;

// The function-local static derives the key once and hands out the same one afterwards, so a file
// written by one set can be opened by another built later in the test.
const MasterKeyRef& test_key() {
    static const MasterKeyRef key = key_from("correct horse battery staple");
    return key;
}

// Builds a set whose lookup order holds just the local store, which is why not-found messages in
// these tests end in "(looked in: local)". A null key gives a set that cannot write. A failed
// build is recorded as a non-fatal failure and comes back as a null pointer, so test the result
// before using it.
std::shared_ptr<config::SecretProviders> local_set(const TempDir& dir, MasterKeyRef key) {
    config::SecretsConfig cfg;
    cfg.order = {"local"};
    auto built = build_secret_providers(cfg, dir.path(), std::move(key));
    EXPECT_TRUE(built) << built.error().message;
    return built ? *built : nullptr;
}

// Flattens success and failure into one string, so a table can hold both kinds of expectation. An
// error with status 404 and message "gone" becomes "error 404: gone", while a success is the bare
// value.
std::string outcome(const Result<std::string>& r) {
    return r ? *r : "error " + std::to_string(r.error().status) + ": " + r.error().message;
}

// The same reference through the asynchronous and the blocking resolution,
// which must agree.
std::string resolved(const config::SecretProviders& set, std::string_view text) {
    // A reference that does not parse fails the test here and returns a marker, because
    // dereferencing the empty result below would be undefined.
    const auto ref = SecretRef::parse(text);
    EXPECT_TRUE(ref) << text;
    if (!ref) return "unparsed";
    // The asynchronous result is the one returned; the blocking one is only compared with it, so a
    // disagreement shows up here with the reference text.
    const std::string direct = outcome(resolve(set, *ref));
    EXPECT_EQ(outcome(resolve_blocking(set, *ref)), direct) << text;
    return direct;
}

// The expected text contains the full path of the file, so it has to be built from the directory
// of the running test and cannot be a constant.
std::string no_key_read_error(const TempDir& dir) {
    return (dir / "secrets.enc").string() + ": " + SealError::no_key().message();
}

// Covers the short form, which goes through the lookup order, and the form that names the
// provider. A failed lookup repeats the reference as it was written after "secret:", so the two
// missing cases differ by the "local:" prefix.
TEST(LocalSecretsResolution, ReferencesReadTheFile) {
    TempDir dir;
    auto writer = local_set(dir, test_key());
    ASSERT_TRUE(writer);
    LocalSecrets* local = local_secrets(*writer);
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(local->put("erp_token", "tok-erp-1234"));
    ASSERT_TRUE(local->put("plant/line-1.pw", "pw-line-1"));

    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"secret:erp_token", "tok-erp-1234"},
        {"secret:local:plant/line-1.pw", "pw-line-1"},
        {"secret:missing", "error 404: secret 'missing' not found (looked in: local)"},
        {"secret:local:missing", "error 404: secret 'local:missing' not found (looked in: local)"},
    };
    // The set that wrote the values and a new one that has to read the file.
    auto reader = local_set(dir, test_key());
    ASSERT_TRUE(reader);
    // The writer is checked first, then the reader, through which nothing was put: its values have
    // to come from the file.
    for (const auto* set : {writer.get(), reader.get()}) {
        for (const auto& c : cases) EXPECT_EQ(resolved(*set, c.text), c.expected) << c.text;
    }
    // The loader's hook sees the same value.
    EXPECT_EQ(outcome(resolve_config_secret_ref(*reader, "secret:erp_token")), "tok-erp-1234");
}

// Crosses key and file presence. A missing file counts as an empty store with or without a key,
// giving 404, whereas an existing file without a key is a read failure and gives 500. The two must
// stay distinct, or a lost key would look like a missing secret.
TEST(LocalSecretsResolution, KeyAndFileStates) {
    struct Case {
        std::string label;
        bool file_present;
        bool with_key;
        // A function and not a string, because the last case needs the path of a temporary
        // directory that does not exist until the loop body runs.
        std::function<std::string(const TempDir&)> expected;
    };
    const std::vector<Case> cases = {
        {"key, file", true, true, [](const TempDir&) { return std::string("tok-erp-1234"); }},
        {"key, no file", false, true,
         [](const TempDir&) { return std::string("error 404: secret 'erp_token' not found (looked in: local)"); }},
        {"no key, no file", false, false,
         [](const TempDir&) { return std::string("error 404: secret 'erp_token' not found (looked in: local)"); }},
        // The file cannot be read: the resolution ends with the store's error.
        {"no key, file", true, false, [](const TempDir& d) { return "error 500: " + no_key_read_error(d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case keeps a file written by one from turning up in a "no file"
        // case.
        TempDir dir;
        if (c.file_present) {
            // The file is written with the key even for the keyless case, since a store without a
            // key refuses writes. The set under test is built afterwards.
            auto writer = local_set(dir, test_key());
            ASSERT_TRUE(local_secrets(*writer)->put("erp_token", "tok-erp-1234"));
        }
        auto set = local_set(dir, c.with_key ? test_key() : nullptr);
        ASSERT_TRUE(set);
        // Being writable follows the key alone: true for "key, no file" and false for "no key,
        // file".
        EXPECT_EQ(local_secrets(*set)->writable(), c.with_key);
        EXPECT_EQ(resolved(*set, "secret:erp_token"), c.expected(dir));
    }
}

// Follows one name through put, replace and remove, and checks that the registry holds exactly the
// value currently stored: the first, then only the second, then neither.
TEST(LocalSecretsResolution, ValuesStayMaskedWhileStored) {
    TempDir dir;
    // The registrar start-up installs; put back afterwards even when a check fails.
    set_secret_registrar(&hold_secret_value);
    // A failed ASSERT returns from the test body at once, so the reset sits in a destructor.
    // Declared before the set, this object is destroyed after it, which keeps the registrar in
    // place for as long as the local set pointer lives.
    struct Unset {
        ~Unset() { set_secret_registrar(nullptr); }
    } unset;
    auto set = local_set(dir, test_key());
    ASSERT_TRUE(set);
    LocalSecrets* local = local_secrets(*set);
    // Distinctive values, so that contains() cannot be satisfied by a secret used in another test
    // of this program.
    const std::string first = "first-masked-value-5e1c";
    const std::string second = "second-masked-value-5e1c";

    ASSERT_TRUE(local->put("masked", first));
    EXPECT_TRUE(secret_registry().contains(first));
    ASSERT_TRUE(local->put("masked", second));
    // Replacing must release the old value as well as register the new one.
    EXPECT_FALSE(secret_registry().contains(first));
    EXPECT_TRUE(secret_registry().contains(second));
    EXPECT_EQ(resolved(*set, "secret:masked"), second);
    // Checked again after the resolution, since reading a value must not end its masking.
    EXPECT_TRUE(secret_registry().contains(second));
    // The comparison with true asks for two things: the call succeeded, and the name existed.
    ASSERT_EQ(local->remove("masked"), true);
    EXPECT_FALSE(secret_registry().contains(second));
}

// Gives a test one directory and lets it install several sets over it in turn. That is how a test
// writes the file with a key and then meets the same file without one.
class SecretsApiWithFile : public ::testing::Test {
protected:
    // ASSERT_TRUE requires a void function and leaves only this helper, not the calling test. The
    // old set is cleared before the new one goes in.
    void install(MasterKeyRef key) {
        auto set = local_set(dir, std::move(key));
        ASSERT_TRUE(set);
        clear_secret_providers();
        install_secret_providers(set);
    }
    // The installed set is global to the process, so it is cleared here to keep the next test from
    // starting with a store on this directory.
    void TearDown() override { clear_secret_providers(); }

    // Stands in for the router by filling the path parameter itself. A name with a slash, such as
    // "erp/token", therefore needs no URL encoding.
    static ApiRequest named(std::string name, std::string body = "") {
        ApiRequest r;
        r.params["name"] = std::move(name);
        r.body = std::move(body);
        r.principal = "admin";
        return r;
    }
    static std::string value_body(const std::string& value) { return json{{"value", value}}.dump(); }

    // The store creates this file on the first successful write, so its absence proves that a
    // refused request wrote nothing.
    std::filesystem::path file() const { return dir / "secrets.enc"; }

    TempDir dir;
};

// Compares the whole JSON body, so an extra or missing field fails too, while key order does not
// matter. The body is printed on a status mismatch because it carries the error message.
void expect_reply(const ApiResult& got, int status, const json& body) {
    EXPECT_EQ(got.status, status) << got.body.dump();
    EXPECT_EQ(got.body, body);
}

json api_error_body(const std::string& message) {
    return {{"ok", false}, {"error", message}};
}

// The limits are probed one step outside: 129 characters against 128, and 0 and 65537 bytes
// against 1 to 65536. "a..b" uses only permitted characters and is still refused. The value cases
// use a valid name, so the value rule alone can be the cause.
TEST_F(SecretsApiWithFile, BadNamesAndValuesAreRefusedWithoutWriting) {
    install(test_key());
    const std::string invalid_tail = "' is invalid: use letters, digits and _ . - / (at most 128)";
    struct Case {
        std::string name;
        std::string value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a..b", "v-long-enough", "secret name 'a..b" + invalid_tail},
        {"/abs", "v-long-enough", "secret name '/abs" + invalid_tail},
        {std::string(129, 'n'), "v-long-enough", "secret name '" + std::string(129, 'n') + invalid_tail},
        {"good", "", "a secret value must be 1..=65536 bytes"},
        {"good", std::string(65537, 'v'), "a secret value must be 1..=65536 bytes"},
    };
    for (const auto& c : cases) {
        // Shortened to ten characters to keep the 129-character name from flooding the trace.
        SCOPED_TRACE(c.name.substr(0, 10));
        expect_reply(SecretsApi::set(named(c.name, value_body(c.value))), 400, api_error_body(c.message));
        EXPECT_FALSE(std::filesystem::exists(file()));
    }
    // No name rule on delete: a malformed name simply is not there.
    for (const std::string name : {"a..b", "/abs"}) {
        expect_reply(SecretsApi::remove(named(name)), 404, api_error_body("no local secret named '" + name + "'"));
    }
}

// Runs the three handlers twice without a key, first with no file and then over a file written
// under a key. Writing is refused with 409 both times; listing and deleting change from working to
// 500 once there is a file to open.
TEST_F(SecretsApiWithFile, WithoutAMasterKey) {
    const std::string no_key = "the local secrets store needs KELM_MASTER_KEY (see `kelm-loom secret keygen`)";
    // No file: listing and deleting work, writing does not.
    install(nullptr);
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
    // The raw bytes are kept to show at the end that the refused calls did not touch the file.
    const std::string before = testing::read_file(file());
    install(nullptr);
    expect_reply(SecretsApi::list(), 500, api_error_body(no_key_read_error(dir)));
    // Still 409 and not 500: for a write, the missing key is reported ahead of the unreadable
    // file.
    expect_reply(SecretsApi::set(named("erp_token", value_body("tok-other"))), 409, api_error_body(no_key));
    expect_reply(SecretsApi::remove(named("erp_token")), 500, api_error_body(no_key_read_error(dir)));
    EXPECT_EQ(testing::read_file(file()), before);
}

// The first put reports replaced as false and the second as true, under a name with a slash in it.
TEST_F(SecretsApiWithFile, PutTwiceReplaces) {
    install(test_key());
    expect_reply(SecretsApi::set(named("erp/token", value_body("tok-first"))), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", false}});
    expect_reply(SecretsApi::set(named("erp/token", value_body("tok-second"))), 200,
                 {{"ok", true}, {"name", "erp/token"}, {"replaced", true}});

    const ApiResult listed = SecretsApi::list();
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["local"]["writable"], true);
    // One entry, so the second put overwrote the first and did not add to it.
    ASSERT_EQ(listed.body["local"]["items"].size(), 1U);
    EXPECT_EQ(listed.body["local"]["items"][0]["name"], "erp/token");
    // Both values start with "tok-", so one search would catch either of them leaking. The name
    // "erp/token" does not contain that prefix and cannot cause a false match.
    EXPECT_EQ(listed.body.dump().find("tok-"), std::string::npos);

    // The file holds the second value for a set that starts afresh.
    auto fresh = local_set(dir, test_key());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(resolved(*fresh, "secret:erp/token"), "tok-second");
}

// A delete that finds nothing must not rewrite the file. Equal bytes alone would miss a rewrite
// with identical content, so the modification time is compared as well.
TEST_F(SecretsApiWithFile, DeleteOfAMissingNameLeavesTheFile) {
    install(test_key());
    ASSERT_EQ(SecretsApi::set(named("kept", value_body("kept-value"))).status, 200);
    const std::string before = testing::read_file(file());
    const auto written = std::filesystem::last_write_time(file());

    expect_reply(SecretsApi::remove(named("gone")), 404, api_error_body("no local secret named 'gone'"));
    EXPECT_EQ(testing::read_file(file()), before);
    EXPECT_EQ(std::filesystem::last_write_time(file()), written);

    expect_reply(SecretsApi::remove(named("kept")), 200, {{"ok", true}, {"name", "kept"}});
    // The second delete shows the name is gone from the installed set; the fresh set below shows
    // it is gone from the file too.
    expect_reply(SecretsApi::remove(named("kept")), 404, api_error_body("no local secret named 'kept'"));
    auto fresh = local_set(dir, test_key());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(resolved(*fresh, "secret:kept"), "error 404: secret 'kept' not found (looked in: local)");
}

}  // namespace
}  // namespace kelm::storage
