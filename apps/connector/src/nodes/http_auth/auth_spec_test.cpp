/*
 * Pins what the auth block's reader accepts, what its writer gives back and the exact wording of
 * each refusal tested. Accepted blocks run as rows through a shared helper that takes a JSON text,
 * a YAML text and the JSON expected from writing. Refused blocks mostly go through json_error,
 * which turns a failed read into its message so that whole texts can be compared; repeated keys
 * are tested from YAML. Only reading and writing are covered: a literal client_secret such as "s"
 * is accepted here, because the rule against credentials in the clear belongs to check(), which
 * these tests do not call.
 */
#include "nodes/http_auth/auth_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::http_auth {
namespace {

using nlohmann::json;

// Gives the message of a failed read with the path of the offending key in front, as in
// "headers.x: invalid type: ...", or the bare message when the block itself is at fault, as with a
// missing field. A read that succeeds gives a marker text, so the comparison fails readably
// instead of asking a good result for its error. The text must be well-formed JSON, since
// json::parse throws otherwise.
std::string json_error(std::string_view text) {
    auto r = core::read_json_value<AuthSpec>(json::parse(text));
    return r ? "<read without error>" : r.error().with_path();
}

// Each kind read from JSON and from YAML gives the same block, written back
// with `type` and the keys given (defaults never filled in, extra keys of
// other kinds dropped).
TEST(AuthSpecRead, EveryKindReadsAlikeFromJsonAndYamlAndWritesBackWhatWasGiven) {
    // Keys come back in the declared field order whatever the input order, so basic writes
    // username before password, while keys inside a body come back sorted, "n" before "user". A
    // null lifetime_secs or body counts as absent and an empty headers map is dropped, but a
    // lifetime_secs of 0 is kept. Letter case survives, as in "BODY" and "es256". Of two x-api-key
    // headers the later, ${K2}, stays. Type 2 is the third kind, counting from zero. In the array
    // form null holds the place of scope, so that "body" lands in client_auth.
    core::test_support::expect_json_yaml_forms<AuthSpec>({
        {R"({"type":"bearer","token":"${API_TOKEN}","scope":"s","client_id":"c"})",
         "{type: bearer, token: '${API_TOKEN}', scope: s, client_id: c}",
         R"({"type":"bearer","token":"${API_TOKEN}"})"},
        {R"({"password":"${secret:erp/main}","type":"basic","username":"svc"})",
         "{password: '${secret:erp/main}', type: basic, username: svc}",
         R"({"type":"basic","username":"svc","password":"${secret:erp/main}"})"},
        {R"({"type":"oauth2_client_credentials","token_url":"https://t","client_id":"c","client_secret":"${S}","client_auth":"BODY","scopes":"x"})",
         "{type: oauth2_client_credentials, token_url: 'https://t', client_id: c, client_secret: '${S}', client_auth: "
         "BODY, "
         "scopes: x}",
         R"({"type":"oauth2_client_credentials","token_url":"https://t","client_id":"c","client_secret":"${S}","client_auth":"BODY"})"},
        {R"({"type":"oauth1_tba","realm":"1","consumer_key":"${A}","consumer_secret":"${B}","token_id":"${C}","token_secret":"${D}"})",
         "{type: oauth1_tba, realm: '1', consumer_key: '${A}', consumer_secret: '${B}', token_id: '${C}', "
         "token_secret: "
         "'${D}'}",
         R"({"type":"oauth1_tba","realm":"1","consumer_key":"${A}","consumer_secret":"${B}","token_id":"${C}","token_secret":"${D}"})"},
        {R"({"type":"oauth2_jwt_bearer","token_url":"https://t","client_id":"c","key_id":"k","private_key":"${PEM}","lifetime_secs":null})",
         "{type: oauth2_jwt_bearer, token_url: 'https://t', client_id: c, key_id: k, private_key: '${PEM}'}",
         R"({"type":"oauth2_jwt_bearer","token_url":"https://t","client_id":"c","key_id":"k","private_key":"${PEM}"})"},
        {R"({"type":"oauth2_jwt_bearer","token_url":"https://t","client_id":"c","key_id":"k","private_key":"${PEM}","algorithm":"es256","scope":"a b","audience":"aud","lifetime_secs":0})",
         "{type: oauth2_jwt_bearer, token_url: 'https://t', client_id: c, key_id: k, private_key: '${PEM}', algorithm: "
         "es256, scope: a b, audience: aud, lifetime_secs: 0}",
         R"({"type":"oauth2_jwt_bearer","token_url":"https://t","client_id":"c","key_id":"k","private_key":"${PEM}","algorithm":"es256","scope":"a b","audience":"aud","lifetime_secs":0})"},
        {R"({"type":"login_bearer","login_url":"https://l","token_path":"t","headers":{},"body":null})",
         "{type: login_bearer, login_url: 'https://l', token_path: t, headers: {}}",
         R"({"type":"login_bearer","login_url":"https://l","token_path":"t"})"},
        {R"({"type":"login_bearer","login_url":"https://l","method":"post","headers":{"x-api-key":"${K}","x-api-key":"${K2}"},"body":{"user":"u","n":[1,true]},"token_path":"t","expires_in_path":"e","ttl_secs":60,"refresh_url":"https://r","refresh_method":"GET","refresh_token_path":"rt"})",
         "{type: login_bearer, login_url: 'https://l', method: post, headers: {x-api-key: '${K2}'}, body: {user: u, n: "
         "[1, "
         "true]}, token_path: t, expires_in_path: e, ttl_secs: 60, refresh_url: 'https://r', refresh_method: GET, "
         "refresh_token_path: rt}",
         R"({"type":"login_bearer","login_url":"https://l","method":"post","headers":{"x-api-key":"${K2}"},"body":{"n":[1,true],"user":"u"},"token_path":"t","expires_in_path":"e","ttl_secs":60,"refresh_url":"https://r","refresh_method":"GET","refresh_token_path":"rt"})"},
        {R"({"type":"login_bearer","login_url":"u","token_path":"t","body":[1]})",
         "{type: login_bearer, login_url: u, token_path: t, body: [1]}",
         R"({"type":"login_bearer","login_url":"u","body":[1],"token_path":"t"})"},
        {R"({"type":"doku","client_id":"c","secret_key":"${DOKU}"})",
         "{type: doku, client_id: c, secret_key: '${DOKU}'}",
         R"({"type":"doku","client_id":"c","secret_key":"${DOKU}"})"},
        // The kind by its position, and the array form with its kind first.
        {R"({"type":2,"token_url":"u","client_id":"c","client_secret":"s"})",
         "{type: 2, token_url: u, client_id: c, client_secret: s}",
         R"({"type":"oauth2_client_credentials","token_url":"u","client_id":"c","client_secret":"s"})"},
        {R"(["basic","u","${P}"])", "[basic, u, '${P}']", R"({"type":"basic","username":"u","password":"${P}"})"},
        {R"(["oauth2_client_credentials","u","c","s",null,"body"])", "[oauth2_client_credentials, u, c, s, ~, body]",
         R"({"type":"oauth2_client_credentials","token_url":"u","client_id":"c","client_secret":"s","client_auth":"body"})"},
    });
}

// Messages are compared as whole texts, so adding, renaming or reordering a kind changes
// expectations here: the list of known names, and the bound in "0 <= i < 7".
TEST(AuthSpecRead, RefusalsNameTheKeyAndTheKindTable) {
    struct Case {
        std::string_view json_in;
        // Includes the key path when the error lies in a field's value.
        std::string_view message;
    };
    // With several keys missing, the first in declared order is named: the oauth1_tba row also
    // lacks consumer_secret and token_id, yet reports consumer_key. Kind names are case-sensitive,
    // so "Bearer" is unknown. A u64 takes neither "300" nor 300.0, and a negative integer is an
    // invalid value, not an invalid type. Null is refused for headers, which is a plain map,
    // though the optional body accepts it. Position 7 is one past the last kind. Array lengths
    // leave out the kind's name: ["basic","u"] has length 1, and the 5 of
    // oauth2_client_credentials includes its optional settings.
    const Case cases[] = {
        {R"({"token":"${T}"})", "missing field `type`"},
        {R"({"type":"Bearer","token":"${T}"})",
         "unknown variant `Bearer`, expected one of `bearer`, `basic`, `oauth2_client_credentials`, `oauth1_tba`, "
         "`oauth2_jwt_bearer`, `login_bearer`, `doku`"},
        {R"({"type":"basic","password":"${P}"})", "missing field `username`"},
        {R"({"type":"oauth1_tba","token_secret":"${P}","realm":"r"})", "missing field `consumer_key`"},
        {R"({"type":"login_bearer","login_url":"u"})", "missing field `token_path`"},
        {R"({"type":"basic","username":5,"password":"${P}"})",
         "username: invalid type: integer `5`, expected a string"},
        {R"({"type":"oauth2_jwt_bearer","token_url":"u","client_id":"c","key_id":"k","private_key":"p","lifetime_secs":"300"})",
         "lifetime_secs: invalid type: string \"300\", expected u64"},
        {R"({"type":"oauth2_jwt_bearer","token_url":"u","client_id":"c","key_id":"k","private_key":"p","lifetime_secs":300.0})",
         "lifetime_secs: invalid type: floating point `300.0`, expected u64"},
        {R"({"type":"login_bearer","login_url":"u","token_path":"t","headers":{"x":1}})",
         "headers.x: invalid type: integer `1`, expected a string"},
        {R"({"type":"login_bearer","login_url":"u","token_path":"t","headers":null})",
         "headers: invalid type: null, expected a map"},
        {R"({"type":"login_bearer","login_url":"u","token_path":"t","ttl_secs":-1})",
         "ttl_secs: invalid value: integer `-1`, expected u64"},
        {R"({"type":"oauth2_jwt_bearer","token_url":"u","client_id":"c","key_id":"k","private_key":"p","lifetime_secs":-5})",
         "lifetime_secs: invalid value: integer `-5`, expected u64"},
        {R"({"type":7,"token":"${T}"})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {R"(["basic","u"])", "invalid length 1, expected struct variant AuthSpec::Basic with 2 elements"},
        {R"(["oauth2_client_credentials","u","c"])",
         "invalid length 2, expected struct variant AuthSpec::Oauth2ClientCredentials with 5 elements"},
    };
    // Expectations do not stop the loop, so one run shows every row that differs, each with its
    // input.
    for (const auto& c : cases) EXPECT_EQ(json_error(c.json_in), c.message) << c.json_in;
    // A key given twice survives only in document text.
    EXPECT_EQ(core::test_support::yaml_error_without_position<AuthSpec>("{type: bearer, token: a, type: basic}"),
              "duplicate field `type`");
    // Ordinary keys follow the same rule as the tag: the second token is an error and does not
    // silently replace the first.
    EXPECT_EQ(core::test_support::yaml_error_without_position<AuthSpec>("{type: bearer, token: a, token: b}"),
              "duplicate field `token`");
}

// A secret setting's value is not repeated in a reading message.
TEST(AuthSpecRead, MessagesLeaveSecretValuesOut) {
    // The message still names the key and the type found, but not 12345. Compare the username row
    // above, where the same mistake in a setting that is not secret does show its value, as
    // "integer `5`".
    EXPECT_EQ(json_error(R"({"type":"bearer","token":12345})"), "token: invalid type: integer, expected a string");
}

}  // namespace
}  // namespace kelm::pipeline::http_auth
