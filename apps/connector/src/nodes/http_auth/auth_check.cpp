// The compile-time check of `auth` blocks: pure, so every instance gives the
// same answer and a stored flow never holds a credential in the clear.
// Whether a reference resolves is decided where it is used.
#include "nodes/http_auth/auth_check.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "net/url_check.hpp"
#include "nodes/http_auth/auth_spec.hpp"
#include "flow/model/id_rule.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::http_auth {
namespace {

// Either character alone counts, so a lone carriage return is caught as well as a newline.
bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool is_blank(const std::optional<std::string>& v) {
    return !v || core::is_blank(*v);
}

// A reference an `auth` setting may hold: a secret, an instance variable or
// an environment variable (the name exactly as written).
bool is_acceptable_ref(std::string_view inner) {
    // The `secret:` and `var:` forms are matched after trimming, so `${ secret:erp }` and `${ var:
    // erp.user }` pass. The environment form tests the untrimmed `inner`, so the spaces in `${
    // ERP_TOKEN }` make it fail.
    const std::string_view trimmed = core::trim_unicode(inner);
    if (trimmed.starts_with("secret:")) return secrets::SecretRef::parse(trimmed).has_value();
    if (trimmed.starts_with("var:")) return model::is_valid_id(core::trim_unicode(trimmed.substr(4)));
    return is_env_name(inner);
}

class Checker {
public:
    explicit Checker(std::string_view type) : type_(type) {}

    Error error(std::string_view message) const { return Error(fmt::format("auth ({}): {}", type_, message)); }

    Result<void> setting(const AuthSetting& s) const {
        const std::string_view value = core::trim_unicode(s.value);
        // A blank optional setting returns here, before any reference or kind rule can reject it.
        if (value.empty()) {
            if (s.required) return fail(error(fmt::format("'{}' is required", s.name)));
            return {};
        }
        for (std::string_view inner : setting_refs_in(value)) {
            if (!is_acceptable_ref(inner))
                return fail(
                    error(fmt::format("'{}' may only reference environment variables like "
                                      "${{NETSUITE_TOKEN_SECRET}} or secrets like ${{secret:netsuite_token}}, "
                                      "got ${{{}}}",
                                      s.name, inner)));
        }
        // Both tests look at the whole value, so `Bearer ${API_TOKEN}` and `${A}${B}` fail here
        // although the loop above accepted their references. `${var:ERP_PW}` fails too: a variable
        // is acceptable as a reference but is not one of the two forms a secret may take.
        if (s.kind == AuthSettingKind::secret && !is_env_placeholder(value) && !secrets::is_secret_placeholder(value))
            return fail(
                error(fmt::format("'{}' is a secret and must be a single environment reference such as "
                                  "${{NETSUITE_TOKEN_SECRET}} or a secret reference such as "
                                  "${{secret:netsuite_token}}; secrets are never stored in the flow",
                                  s.name)));
        // Text around the reference is allowed for this kind: `Key ${GT_KEY}` passes, `literal`
        // does not.
        if (s.kind == AuthSettingKind::credential && value.find("${") == std::string_view::npos)
            return fail(
                error(fmt::format("'{}' carries a credential and must reference an environment variable or "
                                  "secret such as ${{GT_API_KEY}} or ${{secret:gt_api_key}}; literal "
                                  "credentials are never stored in the flow",
                                  s.name)));
        // Trimming has already removed outer breaks, so `\n${API_TOKEN}\n` passes while
        // `svc\nother` is refused.
        if (has_line_break(value)) return fail(error(fmt::format("'{}' contains a line break", s.name)));
        return {};
    }

    // These four kinds have no rule beyond those in `setting`, but std::visit must be able to call
    // the checker for every alternative, so the empty overloads have to exist.
    Result<void> operator()(const Bearer&) const { return {}; }
    Result<void> operator()(const Basic&) const { return {}; }
    Result<void> operator()(const Oauth1Tba&) const { return {}; }
    Result<void> operator()(const Doku&) const { return {}; }

    Result<void> operator()(const Oauth2ClientCredentials& o) const {
        if (auto r = check_auth_url(type_, "token_url", o.token_url); !r) return r;
        // An absent value is skipped, but a present blank one is compared as an empty word and
        // refused. Case and outer spaces don't matter: ` Body ` becomes `body`.
        if (o.client_auth) {
            const std::string word = core::ascii_lower(core::trim_unicode(*o.client_auth));
            if (word != "basic" && word != "body")
                return fail(error(fmt::format("client_auth must be 'basic' or 'body', got '{}'", *o.client_auth)));
        }
        return {};
    }

    Result<void> operator()(const Oauth2JwtBearer& j) const {
        if (auto r = check_auth_url(type_, "token_url", j.token_url); !r) return r;
        if (j.algorithm) {
            static constexpr std::array<std::string_view, 5> kAlgorithms = {"PS256", "PS384", "PS512", "ES256",
                                                                            "ES384"};
            // Only the comparison uses the normalised word; the message quotes the setting as
            // written. `es256` matches ES256, while an empty string matches nothing and is
            // refused.
            const std::string word = core::ascii_upper(core::trim_unicode(*j.algorithm));
            if (std::find(kAlgorithms.begin(), kAlgorithms.end(), word) == kAlgorithms.end())
                return fail(error(
                    fmt::format("algorithm must be PS256, PS384, PS512, ES256 or ES384, got '{}'", *j.algorithm)));
        }
        // Both bounds are inclusive: 1 and 3599 pass, 0 and 3600 fail. An unset lifetime is not
        // judged.
        if (j.lifetime_secs && (*j.lifetime_secs < 1 || *j.lifetime_secs > 3599))
            return fail(error("lifetime_secs must be between 1 and 3599"));
        return {};
    }

    // The order of the checks decides which message a block with several mistakes gets. The Host
    // rule runs last, so a block with a Host header and a `ttl_secs` of 0 reports `ttl_secs`.
    Result<void> operator()(const LoginBearer& l) const {
        if (auto r = check_auth_url(type_, "login_url", l.login_url); !r) return r;
        if (core::is_blank(l.token_path)) return fail(error("'token_path' is required"));
        // Only success or failure matters here, and the parsed method is dropped. The setting name
        // is put in front so that a bad `method` and a bad `refresh_method` can be told apart.
        if (auto m = login_method(l.method, HttpMethod::post); !m)
            return fail(error(fmt::format("method: {}", m.error().message)));
        if (auto m = login_method(l.refresh_method, HttpMethod::get); !m)
            return fail(error(fmt::format("refresh_method: {}", m.error().message)));
        // Names are trimmed before the test, so ` Accept ` is valid, but the inner space in `bad
        // header` is not.
        for (const auto& [name, value] : l.headers) {
            if (!core::is_valid_header_name(core::trim_unicode(name)))
                return fail(error(fmt::format("header name '{}' is not a valid HTTP header name", name)));
        }
        if (l.body && !l.body->is_object()) return fail(error("body must be a JSON object"));
        if (l.ttl_secs && *l.ttl_secs < 1) return fail(error("ttl_secs must be at least 1"));
        // Unset and blank count as the same, so a `refresh_url` of one space with no token path is
        // a block without refresh. The two settings must be given together or not at all.
        const bool has_refresh_url = !is_blank(l.refresh_url);
        const bool has_refresh_token_path = !is_blank(l.refresh_token_path);
        if (has_refresh_url && !has_refresh_token_path)
            return fail(
                error("refresh_url needs refresh_token_path (where the refresh token is in the login response)"));
        if (has_refresh_token_path && !has_refresh_url) return fail(error("refresh_token_path needs refresh_url"));
        // `has_refresh_url` implies that the optional holds a value, which the dereference relies
        // on.
        if (has_refresh_url)
            if (auto r = check_auth_url(type_, "refresh_url", *l.refresh_url); !r) return r;
        // The allowlist judges the login URL's host, which the login request
        // must name.
        for (const auto& [name, value] : l.headers)
            if (core::eq_ignore_ascii_case(core::trim_unicode(name), "host"))
                return fail(error("a Host header cannot be set: the request names the URL's host"));
        return {};
    }

private:
    // Not owned: the text behind this view must outlive the checker.
    std::string_view type_;
};

}  // namespace

std::string_view http_method_name(HttpMethod method) {
    switch (method) {
        case HttpMethod::get: return "GET";
        case HttpMethod::post: return "POST";
        case HttpMethod::put: return "PUT";
        case HttpMethod::patch: return "PATCH";
        case HttpMethod::del: return "DELETE";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "GET";
}

// The results are views into `text`, so they are valid only as long as its characters are. An
// unclosed `${` yields nothing.
std::vector<std::string_view> setting_refs_in(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while ((pos = text.find("${", pos)) != std::string_view::npos) {
        // The search takes the first `}` and knows no nesting: `${${A}}` yields `${A`, which
        // is_acceptable_ref then refuses because of the `$`.
        const std::size_t close = text.find('}', pos + 2);
        // With no `}` after this opening there can be none after a later one, so the scan can
        // stop.
        if (close == std::string_view::npos) break;
        out.push_back(text.substr(pos + 2, close - pos - 2));
        pos = close + 1;
    }
    return out;
}

bool is_env_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool is_env_placeholder(std::string_view text) {
    // `${}` has size 3, so the size test demands at least one character of name. For `${A}` the
    // substring starts at 2 with length 1. In `${A}${B}` the inner text is `A}${B`, which is no
    // name.
    return text.size() > 3 && text.starts_with("${") && text.ends_with("}") &&
           is_env_name(text.substr(2, text.size() - 3));
}

// Appends to `out` without clearing it, and stores pointers to the strings inside `value`, so
// `value` must stay alive and unchanged while `out` is in use. Numbers, booleans and nulls are
// skipped.
void flatten_body_strings(const nlohmann::json& value, const std::string& path,
                          std::vector<std::pair<std::string, const std::string*>>& out) {
    // An empty path adds no leading dot: `codes` at the root, then index 0, gives `codes.0`.
    auto child = [&](std::string_view step) {
        return path.empty() ? std::string(step) : path + "." + std::string(step);
    };
    if (value.is_string()) {
        out.emplace_back(path, &value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) flatten_body_strings(member, child(key), out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) flatten_body_strings(value[i], child(std::to_string(i)), out);
    }
}

Result<void> check_auth_url(std::string_view type, std::string_view setting, std::string_view value) {
    // The final text is unknown until the reference is resolved, so there is nothing to parse yet.
    if (value.find("${") != std::string_view::npos) return {};
    auto url = net::parse_absolute_url(core::trim_unicode(value));
    if (!url)
        return fail(
            fmt::format("auth ({}): {} '{}' is not a valid URL: {}", type, setting, value, url.error().message));
    // Parsing alone is not enough: `mailto:x@y` is a valid absolute URL and is stopped only here.
    if (url->scheme != "http" && url->scheme != "https")
        return fail(fmt::format("auth ({}): {} must be http(s), got '{}'", type, setting, url->scheme));
    return {};
}

// The error carries no `auth (...)` prefix; the checker adds it. DELETE is refused although
// HttpMethod has `del`.
Result<HttpMethod> login_method(const std::optional<std::string>& method, HttpMethod fallback) {
    if (is_blank(method)) return fallback;
    const std::string_view trimmed = core::trim_unicode(*method);
    const std::string word = core::ascii_upper(trimmed);
    if (word == "GET") return HttpMethod::get;
    if (word == "POST") return HttpMethod::post;
    if (word == "PUT") return HttpMethod::put;
    if (word == "PATCH") return HttpMethod::patch;
    return fail(fmt::format("method must be GET, POST, PUT or PATCH, got '{}'", trimmed));
}

Result<void> AuthSpec::check() const {
    const Checker checker(kind_name());
    // All text settings are judged before the rules of the kind, and the first failure is
    // returned.
    for (const AuthSetting& s : resolve())
        if (auto r = checker.setting(s); !r) return r;
    // The cast hands std::visit the variant itself, which then calls the checker's overload for
    // the kind held.
    return std::visit(checker, static_cast<const AuthVariant&>(*this));
}

}  // namespace kelm::pipeline::http_auth
