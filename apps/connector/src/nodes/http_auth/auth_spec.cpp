// The `auth` block's reader and writer, compiled once here, and the list of
// its text settings that the checks and the request code walk.
#include "nodes/http_auth/auth_spec.hpp"

#include <tuple>

#include "nodes/http_auth/auth_check.hpp"
#include "secrets/credential_name.hpp"

namespace kelm::core {

// The header declares both instantiations extern, so sources including it emit no copy of their
// own; without these two lines their calls would not link.
template Result<pipeline::http_auth::AuthSpec> read_value<pipeline::http_auth::AuthSpec>(ValueSource&, NullPolicy);
template void write_value<pipeline::http_auth::AuthSpec>(JsonWriter&, const pipeline::http_auth::AuthSpec&);

}  // namespace kelm::core

namespace kelm::pipeline::http_auth {
namespace {

// The view points into the optional's own string, so the argument must outlive the result.
std::string_view text_of(const std::optional<std::string>& v) {
    return v ? std::string_view(*v) : std::string_view{};
}

AuthSetting plain(std::string name, std::string_view value, bool required = true) {
    return AuthSetting{std::move(name), value, AuthSettingKind::plain, required};
}

AuthSetting secret(std::string name, std::string_view value) {
    return AuthSetting{std::move(name), value, AuthSettingKind::secret, true};
}

// Visitor with one overload per kind, so a kind added to the variant does not compile until it is
// listed here. The push order is the order in which preflight expands the settings and so decides
// which failure is reported first. Settings such as client_auth, algorithm and token_path are not
// listed, so preflight does not expand them.
struct Settings {
    std::vector<AuthSetting> out;

    void operator()(const Bearer& b) { out.push_back(secret("token", b.token)); }
    void operator()(const Basic& b) {
        out.push_back(plain("username", b.username));
        out.push_back(secret("password", b.password));
    }
    void operator()(const Oauth2ClientCredentials& o) {
        out.push_back(plain("token_url", o.token_url));
        out.push_back(plain("client_id", o.client_id));
        out.push_back(secret("client_secret", o.client_secret));
        out.push_back(plain("scope", text_of(o.scope), false));
    }
    void operator()(const Oauth1Tba& o) {
        out.push_back(plain("realm", o.realm));
        out.push_back(secret("consumer_key", o.consumer_key));
        out.push_back(secret("consumer_secret", o.consumer_secret));
        out.push_back(secret("token_id", o.token_id));
        out.push_back(secret("token_secret", o.token_secret));
    }
    void operator()(const Oauth2JwtBearer& j) {
        out.push_back(plain("token_url", j.token_url));
        out.push_back(plain("client_id", j.client_id));
        out.push_back(plain("key_id", j.key_id));
        out.push_back(secret("private_key", j.private_key));
        out.push_back(plain("scope", text_of(j.scope), false));
        out.push_back(plain("audience", text_of(j.audience), false));
    }
    void operator()(const LoginBearer& l) {
        out.push_back(plain("login_url", l.login_url));
        out.push_back(plain("refresh_url", text_of(l.refresh_url), false));
        // The map iterates in name order, so headers are listed sorted and not as written.
        for (const auto& [name, value] : l.headers) {
            const auto kind = secrets::is_credential_name(name) ? AuthSettingKind::credential : AuthSettingKind::plain;
            out.push_back(AuthSetting{"headers." + name, value, kind, true});
        }
        if (!l.body) return;
        std::vector<std::pair<std::string, const std::string*>> strings;
        // The list holds pointers to the strings, and the settings built from them are views as
        // well, so the body must stay unchanged while they are used.
        flatten_body_strings(*l.body, {}, strings);
        for (auto& [path, value] : strings) {
            // Only the last part of the path decides the kind: "user.password" is judged as
            // "password" but listed as "body.user.password". A path without a dot is judged whole.
            const auto dot = path.rfind('.');
            const std::string_view last =
                dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1);
            const auto kind = secrets::is_credential_name(last) ? AuthSettingKind::credential : AuthSettingKind::plain;
            out.push_back(AuthSetting{"body." + path, *value, kind, false});
        }
    }
    void operator()(const Doku& d) {
        out.push_back(plain("client_id", d.client_id));
        out.push_back(secret("secret_key", d.secret_key));
    }
};

}  // namespace

// Looks the word up by the variant's index, so the alternatives in ChoiceInfo must keep the order
// of AuthVariant: Oauth1Tba has index 3 and gives "oauth1_tba".
std::string_view AuthSpec::kind_name() const {
    return core::record_detail::choice_words<AuthSpec>()[index()];
}

std::optional<std::string_view> kind_name(const std::optional<AuthSpec>& auth) {
    if (!auth) return std::nullopt;
    return auth->kind_name();
}

// Each returned value is a view into this block, so the list must not outlive the block or be used
// after the block is changed.
std::vector<AuthSetting> AuthSpec::resolve() const {
    Settings settings;
    std::visit(settings, static_cast<const AuthVariant&>(*this));
    // A member of a local is not moved implicitly on return; without the move the whole vector
    // would be copied.
    return std::move(settings.out);
}

}  // namespace kelm::pipeline::http_auth
