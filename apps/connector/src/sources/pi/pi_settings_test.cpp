#include "sources/pi/pi_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::sources::pi {
namespace {

using namespace sources::settings_testing;

TEST(PiAdapterConfig, DefaultsAndPoints) {
    const WrittenCase cases[] = {
        {"{}", R"({"enabled":false,"base_url":"","auth":{"mode":"basic","username":"","password":""},"points":[],)"
               R"("interval_ms":5000})"},
        {"~", R"({"enabled":false,"base_url":"","auth":{"mode":"basic","username":"","password":""},"points":[],)"
              R"("interval_ms":5000})"},
        {"{points: [{web_id: F1DP}], auth: {mode: windows}}",
         R"({"enabled":false,"base_url":"","auth":{"mode":"windows"},"points":[{"id":"","machine":"",)"
         R"("web_id":"F1DP","policy":"recorded"}],"interval_ms":5000})"},
        {"{points: [{id: p, machine: m, path: '\\\\srv\\tag', unit: degC, policy: interpolated}], points_extra: 1}",
         R"({"enabled":false,"base_url":"","auth":{"mode":"basic","username":"","password":""},)"
         R"("points":[{"id":"p","machine":"m","path":"\\\\srv\\tag","unit":"degC","policy":"interpolated"}],)"
         R"("interval_ms":5000})"},
    };
    expect_written<PiAdapterConfig>(cases);
    // An enabled section reads; validation refuses it in this build.
    EXPECT_TRUE(yaml_value<PiAdapterConfig>("{enabled: true}").enabled);
}

TEST(PiAdapterConfig, AuthVariantsByMode) {
    struct Case {
        std::string yaml;
        sources::pi::PiAuth auth;
    };
    const Case cases[] = {
        {"{mode: basic, username: u, password: p}", PiAuthBasic{"u", "p"}},
        {"{mode: entra, token_url: t, client_id: c, client_secret: s}", PiAuthEntra{"t", "c", "s", std::nullopt}},
        {"{mode: entra, token_url: t, client_id: c, client_secret: s, scope: api}", PiAuthEntra{"t", "c", "s", "api"}},
        {"{mode: bearer, token: tk}", PiAuthBearer{"tk"}},
        // Keys of other variants are ignored.
        {"{mode: windows, token: tk}", PiAuthWindows{}},
        // The tag may come after the variant's keys.
        {"{token: tk, mode: bearer}", PiAuthBearer{"tk"}},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_value<PiAdapterConfig>("{auth: " + c.yaml + "}").auth, c.auth) << c.yaml;

    const ErrorCase errors[] = {
        {"{auth: {username: u, password: p}}", "auth: missing field `mode`"},
        {"{auth: {mode: Basic}}",
         "auth: unknown variant `Basic`, expected one of `basic`, `entra`, `bearer`, `windows`"},
        {"{auth: {mode: basic, username: u}}", "auth: missing field `password`"},
        {"{auth: {mode: entra, client_id: c}}", "auth: missing field `token_url`"},
        {"{auth: {mode: bearer}}", "auth: missing field `token`"},
        {"{auth: {mode: bearer, token: 5}}", "auth.token: invalid type: integer, expected a string"},
        {"{auth: {mode: entra, token_url: t, client_id: c, client_secret: 7}}",
         "auth.client_secret: invalid type: integer, expected a string"},
        {"{auth: basic}", "auth: invalid type: string \"basic\", expected internally tagged enum PiAuth"},
        {"{points: [{id: 5}]}", "points[0].id: invalid type: integer `5`, expected a string"},
        {"{interval_ms: -1}", "interval_ms: invalid value: integer `-1`, expected u64"},
    };
    expect_errors<PiAdapterConfig>(errors);
}

}  // namespace
}  // namespace kelm::sources::pi
