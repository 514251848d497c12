/*
 * Runs both expansion functions against in-memory stores and compares the resolved value or the
 * whole error message. The tables keep the expected value and the expected message in one column,
 * so a row fits either result. Calls after the tables pass an empty lookup, which pins the order
 * of the refusals.
 */
#include "flow/model/setting_refs.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

const std::string kUser = "an http node template";

// The table is moved into the returned function, so the lookup owns its data and may outlive the
// argument. std::less<> lets find take the string_view without building a string.
VarsLookup vars_of(std::map<std::string, std::string, std::less<>> table) {
    return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
        auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ExpandVarRefs, ResolvesOneVariable) {
    // EMPTY is set to an empty text and must resolve, whereas MISSING, which is not in the table,
    // must fail.
    const auto vars = vars_of({{"MODE", "live"}, {"EMPTY", ""}});
    // Common tail of the malformed-reference message. The rows put the inner text before it as
    // given, so " var:1x" keeps its leading blank inside the braces.
    const std::string invalid = "' is not a valid variable reference (use ${var:NAME})";
    struct Case {
        std::string inner;
        std::string outcome;
    };
    const Case cases[] = {
        {"var:MODE", "live"},
        {" var: MODE \t", "live"},
        {"var:EMPTY", ""},
        {" var:1x", "'${ var:1x}" + invalid},
        {"var:", "'${var:}" + invalid},
        {"var:a b", "'${var:a b}" + invalid},
        {"VAR:MODE", "'${VAR:MODE}" + invalid},
        {"MODE", "'${MODE}" + invalid},
        {"secret:MODE", "'${secret:MODE}" + invalid},
        {"var:MISSING", "variable ${var:MISSING} used by " + kUser + " is not defined in this environment"},
    };
    for (const auto& c : cases) {
        auto r = expand_var_refs(vars, c.inner, kUser);
        EXPECT_EQ(r ? *r : r.error().message, c.outcome) << c.inner;
    }
    // Without variables a well-formed reference is "not configured"; a
    // malformed one is still named as such first.
    EXPECT_EQ(expand_var_refs({}, " var: MODE", kUser).error().message,
              "${var:MODE} used by " + kUser + ": variables are not configured");
    // The name starts with a digit, which the id rule refuses before the empty lookup is noticed.
    EXPECT_EQ(expand_var_refs({}, "var:1x", kUser).error().message, "'${var:1x}" + invalid);
}

TEST(ExpandSecretRefs, ResolvesOnePermittedSecret) {
    // The store goes by cache_key, where "secret:vault:erp#token" arrives as "erp#token": the
    // "vault:" part is gone and the field after `#` stays.
    const SecretLookup store = [](const secrets::SecretRef& ref) -> Result<std::string> {
        if (ref.cache_key() == "erp") return std::string("s3cret");
        if (ref.cache_key() == "erp#token") return std::string("t0ken");
        return fail("secret '" + ref.cache_key() + "' not found");
    };
    // "secret:erp" permits the reference with and without a field. "secret:db" is allowed but
    // unknown to the store, so that row reaches the store's own error.
    const std::vector<std::string> allow{"ERP_TOKEN", "secret:erp", "secret:db"};
    const std::string add = " to transform.executor.http_env_allowlist)";
    struct Case {
        std::string inner;
        std::string outcome;
    };
    // For a reference with a field the advice names the bare secret: "secret:vault:other#f"
    // suggests `secret:other`.
    const Case cases[] = {
        {"secret:erp", "s3cret"},
        {" secret:vault:erp#token ", "t0ken"},
        {"secret:local:erp#token", "'${secret:local:erp#token}' is not a valid secret reference (use ${secret:name})"},
        {"secret:", "'${secret:}' is not a valid secret reference (use ${secret:name})"},
        {"ERP_TOKEN", "'${ERP_TOKEN}' is not a valid secret reference (use ${secret:name})"},
        {"secret:other", "secret 'other' used by " + kUser + " is not allowed (add `secret:other`" + add},
        {"secret:vault:other#f",
         "secret 'vault:other#f' used by " + kUser + " is not allowed (add `secret:other`" + add},
        {"secret:db", kUser + ": secret 'db' not found"},
    };
    for (const auto& c : cases) {
        auto r = expand_secret_refs(store, allow, c.inner, kUser);
        EXPECT_EQ(r ? *r : r.error().message, c.outcome) << c.inner;
    }
    // "Not allowed" comes before "not configured".
    EXPECT_EQ(expand_secret_refs({}, {}, "secret:erp", kUser).error().message,
              "secret 'erp' used by " + kUser + " is not allowed (add `secret:erp`" + add);
    // The entry "secret:erp" also permits "secret:local:erp", so this call gets past the allowlist
    // and fails on the empty store.
    EXPECT_EQ(expand_secret_refs({}, allow, "secret:local:erp", kUser).error().message,
              "secret 'local:erp' used by " + kUser + ": secrets are not configured");
}

}  // namespace
}  // namespace kelm::pipeline::model
