/*
 * Turns the settings of a bearer login into requests and reads the token out of the answer.
 * resolve_login renders the templates into a ResolvedLogin, and every expanded value long enough
 * to mask lands in that object's secrets list. login_http_request and refresh_http_request then
 * build the outgoing requests from it without expanding anything again. read_login_token walks the
 * JSON answer with json_path_get, using the paths resolve_login stored. Failures travel as error
 * results, so each step must be checked before its value is used.
 */
#include "nodes/http_auth/login_bearer.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "flow/node_env/expand_setting_refs.hpp"

namespace kelm::pipeline::http_auth {
namespace {

constexpr std::string_view kBadHeaderValue =
    "a login header value contains characters not allowed in an HTTP header (line break or control character)";

// Refuses bytes below 0x20 except tab, and 0x7F. A line break inside a value would otherwise end
// the header and start another one.
bool header_value_allowed(std::string_view value) {
    for (const char c : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the `< 0x20`
        // test; the cast makes it 195, which passes.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

// Treats a blank setting like an absent one, so later code tests only whether the optional holds a
// value.
std::optional<std::string> trimmed_if_set(const std::optional<std::string>& text) {
    if (!text || core::is_blank(*text)) return std::nullopt;
    return std::string(core::trim_unicode(*text));
}

}  // namespace

Result<std::string> render_login_template(std::string_view text, const node_env::HttpEnv& env,
                                          std::vector<std::string>& secrets) {
    // `done` marks the end of the text already copied; everything before it is in `out`, either
    // verbatim or expanded.
    std::string out;
    std::size_t done = 0;
    while (true) {
        const auto open = text.find("${", done);
        if (open == std::string_view::npos) break;
        const auto close = text.find('}', open + 2);
        // An unclosed `${` is no error: the loop ends and the tail, including the `${`, is copied
        // literally.
        if (close == std::string_view::npos) break;
        out.append(text.substr(done, open - done));
        auto value = node_env::expand_setting_refs(text.substr(open, close + 1 - open), env, kAuthSettingLabel);
        if (!value) return value;
        // Shorter values are not recorded, since masking a one- or two-letter string would blot
        // out unrelated text; mask_value leaves such short secrets alone as well.
        if (value->size() >= 4) {
            // A secret inside a JSON body appears in escaped form, so that form needs its own
            // entry: a"bcd is also recorded as a\"bcd, with the enclosing quotes stripped.
            std::string escaped;
            core::append_json_string(escaped, *value);
            const auto first = escaped.find_first_not_of('"');
            const auto last = escaped.find_last_not_of('"');
            escaped = first == std::string::npos ? std::string() : escaped.substr(first, last + 1 - first);
            if (escaped != *value) secrets.push_back(escaped);
            secrets.push_back(*value);
        }
        out += *value;
        // Scanning resumes after the closing brace in the template, not in the inserted value, so
        // a `${` that came from a setting is not expanded here a second time.
        done = close + 1;
    }
    out.append(text.substr(done));
    return out;
}

// Recurses through arrays and objects and renders string values only. Object keys are copied as
// written, and numbers, booleans and null pass through unchanged.
Result<nlohmann::json> render_login_body(const nlohmann::json& value, const node_env::HttpEnv& env,
                                         std::vector<std::string>& secrets) {
    if (value.is_string()) {
        auto text = render_login_template(value.get_ref<const std::string&>(), env, secrets);
        if (!text) return std::unexpected(text.error());
        return nlohmann::json(std::move(*text));
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) {
            auto rendered = render_login_body(element, env, secrets);
            if (!rendered) return rendered;
            out.push_back(std::move(*rendered));
        }
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) {
            auto rendered = render_login_body(member, env, secrets);
            if (!rendered) return rendered;
            out[key] = std::move(*rendered);
        }
        return out;
    }
    return value;
}

// Returns a pointer into `value`, so the document must outlive the result. An empty path, "$" or
// "$." yields the whole document. For {"data":[{"t":"x"}]}, "$.data.0.t" steps to the array, to
// its element 0, then to "x".
const nlohmann::json* json_path_get(const nlohmann::json& value, std::string_view path) {
    path = core::trim_unicode(path);
    if (path.starts_with("$.")) {
        path.remove_prefix(2);
    } else if (path.starts_with('$')) {
        path.remove_prefix(1);
    }
    const nlohmann::json* at = &value;
    while (true) {
        const auto dot = path.find('.');
        const std::string_view segment = path.substr(0, dot);
        if (!segment.empty()) {
            if (at->is_object()) {
                const auto it = at->find(segment);
                if (it == at->end()) return nullptr;
                at = &*it;
            } else if (at->is_array()) {
                // A segment counts as a position only on an array; on an object "0" is an ordinary
                // key. One leading plus is accepted, so "+1" means index 1, but "+" alone finds
                // nothing.
                std::string_view digits = segment.starts_with('+') ? segment.substr(1) : segment;
                if (digits.empty()) return nullptr;
                std::size_t index = 0;
                for (const char c : digits) {
                    if (c < '0' || c > '9') return nullptr;
                    if (index > (at->size() + 1)) return nullptr;  // already past the end; no overflow
                    index = index * 10 + static_cast<std::size_t>(c - '0');
                }
                if (index >= at->size()) return nullptr;
                at = &(*at)[index];
            } else {
                return nullptr;
            }
        }
        // The last segment has no dot after it, so `at` is the answer; a scalar met earlier with
        // segments left has already returned nullptr.
        if (dot == std::string_view::npos) return at;
        path.remove_prefix(dot + 1);
    }
}

// All templates share one `secrets` vector, so values from the URLs, headers and body end up in
// one masking list. The paths are only trimmed, not rendered: a `${...}` in them stays literal.
Result<ResolvedLogin> resolve_login(const LoginBearer& settings, const node_env::HttpEnv& env) {
    ResolvedLogin out;
    auto url = render_login_template(settings.login_url, env, out.secrets);
    if (!url) return std::unexpected(url.error());
    out.login.url = std::move(*url);
    if (auto refresh = trimmed_if_set(settings.refresh_url)) {
        auto rendered = render_login_template(*settings.refresh_url, env, out.secrets);
        if (!rendered) return std::unexpected(rendered.error());
        out.refresh_url = std::move(*rendered);
    }
    for (const auto& [name, value] : settings.headers) {
        auto rendered = render_login_template(value, env, out.secrets);
        if (!rendered) return std::unexpected(rendered.error());
        out.login.headers.emplace_back(name, std::move(*rendered));
    }
    if (settings.body) {
        auto body = render_login_body(*settings.body, env, out.secrets);
        if (!body) return std::unexpected(body.error());
        out.login.body = std::move(*body);
    }
    auto method = login_method(settings.method, HttpMethod::post);
    if (!method) return std::unexpected(method.error());
    out.login.method = *method;
    out.token_path = core::trim_unicode(settings.token_path);
    out.lifetime_path = trimmed_if_set(settings.expires_in_path);
    auto refresh_method = login_method(settings.refresh_method, HttpMethod::get);
    if (!refresh_method) return std::unexpected(refresh_method.error());
    out.refresh_method = *refresh_method;
    out.refresh_token_path = trimmed_if_set(settings.refresh_token_path);
    out.ttl_secs = settings.ttl_secs;
    return out;
}

AuthResult<node_env::CachedToken> read_login_token(const nlohmann::json& answer, const ResolvedLogin& login,
                                                   std::string_view host,
                                                   const std::optional<std::string>& previous_refresh) {
    const nlohmann::json* token = json_path_get(answer, login.token_path);
    // A missing, non-string or empty token is an error; the message names the host and the path
    // but does not quote the answer.
    if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty())
        return std::unexpected(
            AuthError{fmt::format("login response from {} has no token at '{}'", host, login.token_path)});
    std::optional<std::uint64_t> lifetime;
    // The lifetime comes from the answer if it is readable there, else from ttl_secs, else it is
    // 3600 seconds. With ttl_secs 600 and no usable value in the answer, the token gets 600.
    if (login.lifetime_path)
        if (const nlohmann::json* at = json_path_get(answer, *login.lifetime_path)) lifetime = json_as_u64(*at);
    if (!lifetime) lifetime = login.ttl_secs.value_or(3600);
    std::optional<std::string> refresh = previous_refresh;
    // Only a non-empty string replaces the previous refresh token; anything else at the path keeps
    // the old one usable.
    if (login.refresh_token_path) {
        const nlohmann::json* at = json_path_get(answer, *login.refresh_token_path);
        if (at != nullptr && at->is_string() && !at->get_ref<const std::string&>().empty())
            refresh = at->get<std::string>();
    }
    return node_env::CachedToken{token->get<std::string>(), std::move(refresh), token_expiry(*lifetime)};
}

Result<net::HttpRequest> login_http_request(const ResolvedLogin& login) {
    net::HttpRequest request;
    request.method = std::string(http_method_name(login.login.method));
    request.url = login.login.url;
    request.headers.emplace_back("Accept", "application/json");
    bool has_content_type = false;
    for (const auto& [name, value] : login.login.headers) {
        // The check runs on rendered values because a setting can bring in a line break that the
        // template itself did not show.
        if (!header_value_allowed(value)) return fail(std::string(kBadHeaderValue));
        has_content_type = has_content_type || core::eq_ignore_ascii_case(core::trim_unicode(name), "content-type");
        request.headers.emplace_back(name, value);
    }
    if (login.login.body) {
        // The JSON content type is a default for requests with a body; a configured Content-Type
        // in any letter case suppresses it, so the header is not sent twice.
        if (!has_content_type) request.headers.emplace_back("Content-Type", "application/json");
        request.body = core::to_json_text(*login.login.body);
    }
    return request;
}

Result<net::HttpRequest> refresh_http_request(const ResolvedLogin& login, std::string_view refresh_token) {
    const std::string authorization = "Bearer " + std::string(refresh_token);
    // The refresh token comes from a server's answer, so it gets the same check as configured
    // header values.
    if (!header_value_allowed(authorization)) return fail(std::string(kBadHeaderValue));
    net::HttpRequest request;
    request.method = std::string(http_method_name(login.refresh_method));
    // An absent refresh URL gives an empty request URL rather than an error, so callers need to
    // test refresh_url first.
    request.url = login.refresh_url.value_or(std::string());
    request.headers = {{"Accept", "application/json"}, {"Authorization", authorization}};
    return request;
}

}  // namespace kelm::pipeline::http_auth
