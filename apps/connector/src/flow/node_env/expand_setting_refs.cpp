/*
 * Resolves a setting in one left-to-right pass: text between references is copied, and each closed
 * `${...}` goes to expand_one, which picks the source by prefix. Substituted values are not
 * scanned again, so a `${` inside one stays literal. Both lookups are built at the first closed
 * reference and reused for the rest of the call. A failure is held until the scan ends and then
 * replaces the whole result, so half-expanded text is not returned.
 */
#include "flow/node_env/expand_setting_refs.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/vars/vars_store.hpp"
#include "secrets/secret_providers.hpp"

namespace kelm::pipeline::node_env {

namespace {

Result<std::string> expand_one(std::string_view inner, const HttpEnv& env, std::string_view context,
                               const model::SecretLookup& secret, const model::VarsLookup& vars) {
    // Trimming serves the prefix test only. The environment branch checks the raw text, so `${
    // NAME }` with blanks is refused.
    const std::string_view trimmed = core::trim_unicode(inner);
    if (trimmed.starts_with("secret:")) {
        auto value = model::expand_secret_refs(secret, env.secret_allowlist, inner, context);
        if (!value) return value;
        if (core::is_blank(*value)) return fail(fmt::format("secret ${{{}}} used by {} is empty", inner, context));
        return value;
    }
    if (trimmed.starts_with("var:")) {
        auto value = model::expand_var_refs(vars, inner, context);
        if (!value) return value;
        if (core::is_blank(*value)) return fail(fmt::format("variable ${{{}}} used by {} is empty", inner, context));
        return value;
    }
    if (!is_env_ref_name(inner))
        return fail(fmt::format("{} may only reference environment variables or secrets, got ${{{}}}", context, inner));
    if (!env.env_names.contains(std::string(inner)))
        return fail(fmt::format(
            "environment variable ${{{}}} used by {} is not allowed (add it to transform.executor.http_env_allowlist)",
            inner, context));
    // getenv needs a terminated string, and a string_view into the middle of the setting has none,
    // hence the copy. The null test must come first, because the two checks after it read the
    // text.
    const char* raw = std::getenv(std::string(inner).c_str());
    if (raw == nullptr || !core::is_valid_utf8(raw) || core::is_blank(raw))
        return fail(fmt::format("environment variable ${{{}}} used by {} is not set", inner, context));
    return std::string(raw);
}

}  // namespace

bool is_env_ref_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

model::SecretLookup env_secret_lookup(const HttpEnv& env) {
    secrets::ProvidersRef providers = env.secrets ? env.secrets : secrets::current_secret_providers();
    if (!providers) return {};
    // The lambda captures the providers reference by value, not `env`, so the lookup does not
    // depend on `env` staying alive.
    return [providers](const secrets::SecretRef& ref) { return secrets::resolve_blocking(*providers, ref); };
}

model::VarsLookup env_vars_lookup(const HttpEnv& env) {
    if (env.vars) return env.vars;
    std::shared_ptr<release::vars::VarsStore> store = release::vars::current_vars();
    if (!store) return {};
    return [store](std::string_view name) { return store->get(name); };
}

Result<std::string> expand_setting_refs(std::string_view text, const HttpEnv& env, std::string_view context) {
    std::string out;
    out.reserve(text.size());
    std::optional<Error> first_failure;
    model::SecretLookup secret;
    model::VarsLookup vars;
    // Text without a closed reference never touches the stores.
    bool stores_ready = false;
    std::size_t done = 0;
    while (true) {
        const std::size_t open = text.find("${", done);
        if (open == std::string_view::npos) break;
        // In "a${X}b", open is 1 and close is 4, so the inner text has length 4 - 1 - 2 = 1 and
        // the scan resumes at 5.
        const std::size_t close = text.find('}', open + 2);
        // No closing brace after this opening means none after any later one.
        if (close == std::string_view::npos) break;
        out.append(text.substr(done, open - done));
        if (!stores_ready) {
            secret = env_secret_lookup(env);
            vars = env_vars_lookup(env);
            stores_ready = true;
        }
        auto value = expand_one(text.substr(open + 2, close - open - 2), env, context, secret, vars);
        if (!value) {
            // Later failures are dropped, but the scan goes on.
            if (!first_failure) first_failure = std::move(value.error());
        } else {
            out += *value;
        }
        done = close + 1;
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    // Copies the tail, including an unclosed `${`: the loop breaks before appending anything for
    // it.
    out.append(text.substr(done));
    return std::string(core::trim_unicode(out));
}

}  // namespace kelm::pipeline::node_env
