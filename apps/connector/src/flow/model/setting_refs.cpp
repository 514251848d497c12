/*
 * Turns the inner text of one placeholder into its value, through one function for variables and
 * one for secrets. Both refuse a malformed reference before they look at the setup, and call the
 * handed-in lookup last. The secret path also consults the allowlist, ahead of the test for a
 * missing store.
 */
#include "flow/model/setting_refs.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/id_rule.hpp"
#include "secrets/secret_allowlist.hpp"

namespace kelm::pipeline::model {

Result<std::string> expand_var_refs(const VarsLookup& vars, std::string_view inner, std::string_view used_by) {
    const std::string_view trimmed = core::trim_unicode(inner);
    // The prefix test must come first, since substr(4) throws on a text shorter than four
    // characters. " var: MODE" gives "MODE".
    const std::string_view name = trimmed.starts_with("var:") ? core::trim_unicode(trimmed.substr(4)) : "";
    if (!trimmed.starts_with("var:") || !is_valid_id(name))
        return fail(fmt::format("'${{{}}}' is not a valid variable reference (use ${{var:NAME}})", inner));
    if (!vars) return fail(fmt::format("${{var:{}}} used by {}: variables are not configured", name, used_by));
    auto value = vars(name);
    if (!value)
        return fail(fmt::format("variable ${{var:{}}} used by {} is not defined in this environment", name, used_by));
    return std::move(*value);
}

Result<std::string> expand_secret_refs(const SecretLookup& secrets, std::span<const std::string> secret_allowlist,
                                       std::string_view inner, std::string_view used_by) {
    const auto ref = secrets::SecretRef::parse(inner);
    if (!ref) return fail(fmt::format("'${{{}}}' is not a valid secret reference (use ${{secret:name}})", inner));
    // Checked before the store is called, so a refused reference never reaches the lookup.
    if (!secrets::env_allowlist_permits(secret_allowlist, *ref))
        return fail(
            fmt::format("{} used by {} is not allowed (add `secret:{}` to transform.executor.http_env_allowlist)",
                        ref->display(), used_by, ref->name));
    if (!secrets) return fail(fmt::format("{} used by {}: secrets are not configured", ref->display(), used_by));
    auto value = secrets(*ref);
    if (!value) return fail(fmt::format("{}: {}", used_by, value.error().message));
    return std::move(*value);
}

}  // namespace kelm::pipeline::model
