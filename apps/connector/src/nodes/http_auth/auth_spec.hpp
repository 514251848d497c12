// The `auth` block of outbound calls (http and soap nodes): seven kinds of
// authentication, each holding references to credentials rather than the
// credentials themselves. The block is kept as written; defaults apply where
// a value is used, and the compile-time rules live in auth_check.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::node_env {
struct HttpEnv;
}

namespace kelm::pipeline::http_auth {

struct Bearer {
    std::string token;
    bool operator==(const Bearer&) const = default;
};

struct Basic {
    std::string username;
    std::string password;
    bool operator==(const Basic&) const = default;
};

struct Oauth2ClientCredentials {
    std::string token_url;
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> scope;
    std::optional<std::string> client_auth;  // absent: "basic"
    bool operator==(const Oauth2ClientCredentials&) const = default;
};

struct Oauth1Tba {
    std::string realm;
    std::string consumer_key;
    std::string consumer_secret;
    std::string token_id;
    std::string token_secret;
    bool operator==(const Oauth1Tba&) const = default;
};

struct Oauth2JwtBearer {
    std::string token_url;
    std::string client_id;
    std::string key_id;
    std::string private_key;
    std::optional<std::string> algorithm;  // absent: PS256
    std::optional<std::string> scope;
    std::optional<std::string> audience;
    std::optional<std::uint64_t> lifetime_secs;  // absent: 300
    bool operator==(const Oauth2JwtBearer&) const = default;
};

struct LoginBearer {
    std::string login_url;
    std::optional<std::string> method;  // absent or blank: POST
    std::map<std::string, std::string> headers;
    std::optional<nlohmann::json> body;
    std::string token_path;
    std::optional<std::string> expires_in_path;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::string> refresh_url;
    std::optional<std::string> refresh_method;  // absent or blank: GET
    std::optional<std::string> refresh_token_path;
    bool operator==(const LoginBearer&) const = default;
};

struct Doku {
    std::string client_id;
    std::string secret_key;
    bool operator==(const Doku&) const = default;
};

// How a text setting of a block is tested: `plain` takes literals and
// references, `secret` exactly one reference to an environment variable or a
// secret, `credential` at least one reference.
enum class AuthSettingKind : std::uint8_t { plain, secret, credential };

// One text setting of a block, named as messages name it ("client_secret",
// "headers.x-api-key", "body.user.password"). The value is borrowed from
// the block; an absent optional setting gives the empty text.
struct AuthSetting {
    std::string name;
    std::string_view value;
    AuthSettingKind kind = AuthSettingKind::plain;
    bool required = false;
    bool operator==(const AuthSetting&) const = default;
};

using AuthVariant = std::variant<Bearer, Basic, Oauth2ClientCredentials, Oauth1Tba, Oauth2JwtBearer, LoginBearer, Doku>;

struct AuthSpec : AuthVariant {
    using AuthVariant::AuthVariant;
    using Bearer = http_auth::Bearer;
    using Basic = http_auth::Basic;
    using Oauth2ClientCredentials = http_auth::Oauth2ClientCredentials;
    using Oauth1Tba = http_auth::Oauth1Tba;
    using Oauth2JwtBearer = http_auth::Oauth2JwtBearer;
    using LoginBearer = http_auth::LoginBearer;
    using Doku = http_auth::Doku;

    // "bearer", "basic", ..., the block's `type`.
    std::string_view kind_name() const;
    // The block's text settings that may hold references, in checking order.
    std::vector<AuthSetting> resolve() const;
    // The compile-time rules: no credential in the clear, well-formed
    // references, and each kind's own settings. One message, prefixed
    // "auth (<type>): ".
    Result<void> check() const;
    // For a request recorded instead of sent: every setting expands in this
    // environment and a JWT key loads. Messages come unchanged from the
    // expansion and the key reader; nothing is sent.
    Result<void> preflight(const node_env::HttpEnv& env) const;

    bool operator==(const AuthSpec&) const = default;
};

// The name of an optional block's kind; none without a block.
std::optional<std::string_view> kind_name(const std::optional<AuthSpec>& auth);

}  // namespace kelm::pipeline::http_auth

namespace kelm::core {

template <>
struct RecordInfo<pipeline::http_auth::Bearer> {
    using R = pipeline::http_auth::Bearer;
    static constexpr std::string_view name = "Bearer";
    static inline const auto fields = FieldList{field("token", &R::token).required()};
};

template <>
struct RecordInfo<pipeline::http_auth::Basic> {
    using R = pipeline::http_auth::Basic;
    static constexpr std::string_view name = "Basic";
    static inline const auto fields = FieldList{
        field("username", &R::username).required(),
        field("password", &R::password).required(),
    };
};

template <>
struct RecordInfo<pipeline::http_auth::Oauth2ClientCredentials> {
    using R = pipeline::http_auth::Oauth2ClientCredentials;
    static constexpr std::string_view name = "Oauth2ClientCredentials";
    static inline const auto fields = FieldList{
        field("token_url", &R::token_url).required(),
        field("client_id", &R::client_id).required(),
        field("client_secret", &R::client_secret).required(),
        field("scope", &R::scope),
        field("client_auth", &R::client_auth),
    };
};

template <>
struct RecordInfo<pipeline::http_auth::Oauth1Tba> {
    using R = pipeline::http_auth::Oauth1Tba;
    static constexpr std::string_view name = "Oauth1Tba";
    static inline const auto fields = FieldList{
        field("realm", &R::realm).required(),
        field("consumer_key", &R::consumer_key).required(),
        field("consumer_secret", &R::consumer_secret).required(),
        field("token_id", &R::token_id).required(),
        field("token_secret", &R::token_secret).required(),
    };
};

template <>
struct RecordInfo<pipeline::http_auth::Oauth2JwtBearer> {
    using R = pipeline::http_auth::Oauth2JwtBearer;
    static constexpr std::string_view name = "Oauth2JwtBearer";
    static inline const auto fields = FieldList{
        field("token_url", &R::token_url).required(),
        field("client_id", &R::client_id).required(),
        field("key_id", &R::key_id).required(),
        field("private_key", &R::private_key).required(),
        field("algorithm", &R::algorithm),
        field("scope", &R::scope),
        field("audience", &R::audience),
        field("lifetime_secs", &R::lifetime_secs),
    };
};

template <>
struct RecordInfo<pipeline::http_auth::LoginBearer> {
    using R = pipeline::http_auth::LoginBearer;
    static constexpr std::string_view name = "LoginBearer";
    static inline const auto fields = FieldList{
        field("login_url", &R::login_url).required(),
        field("method", &R::method),
        field("headers", &R::headers).skip_empty(),
        field("body", &R::body),
        field("token_path", &R::token_path).required(),
        field("expires_in_path", &R::expires_in_path),
        field("ttl_secs", &R::ttl_secs),
        field("refresh_url", &R::refresh_url),
        field("refresh_method", &R::refresh_method),
        field("refresh_token_path", &R::refresh_token_path),
    };
};

template <>
struct RecordInfo<pipeline::http_auth::Doku> {
    using R = pipeline::http_auth::Doku;
    static constexpr std::string_view name = "Doku";
    static inline const auto fields = FieldList{
        field("client_id", &R::client_id).required(),
        field("secret_key", &R::secret_key).required(),
    };
};

// The tag may also be the kind's position, and the block an array of the
// kind's name followed by its values in declared order.
template <>
struct ChoiceInfo<pipeline::http_auth::AuthSpec> {
    static constexpr std::string_view name = "AuthSpec";
    static constexpr std::string_view tag = "type";
    static constexpr bool tag_by_position = true;
    static constexpr bool array_form = true;
    static inline const auto alternatives = std::tuple{
        alternative<pipeline::http_auth::Bearer>("bearer"),
        alternative<pipeline::http_auth::Basic>("basic"),
        alternative<pipeline::http_auth::Oauth2ClientCredentials>("oauth2_client_credentials"),
        alternative<pipeline::http_auth::Oauth1Tba>("oauth1_tba"),
        alternative<pipeline::http_auth::Oauth2JwtBearer>("oauth2_jwt_bearer"),
        alternative<pipeline::http_auth::LoginBearer>("login_bearer"),
        alternative<pipeline::http_auth::Doku>("doku"),
    };
};

extern template Result<pipeline::http_auth::AuthSpec> read_value<pipeline::http_auth::AuthSpec>(ValueSource&,
                                                                                                NullPolicy);
extern template void write_value<pipeline::http_auth::AuthSpec>(JsonWriter&, const pipeline::http_auth::AuthSpec&);

}  // namespace kelm::core
