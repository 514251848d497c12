#include "sources/focas/focas_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::sources::focas {
namespace {

using namespace sources::settings_testing;

TEST(FocasConfig, EmptyAndNullGiveDefaults) {
    const WrittenCase cases[] = {
        {"{}", R"({"enabled":false,"mode":"auto","devices":[]})"},
        {"~", R"({"enabled":false,"mode":"auto","devices":[]})"},
        // A null list reads as empty, a null optional as none.
        {"{devices: ~, lib_path: ~, mode: native}", R"({"enabled":false,"mode":"native","devices":[]})"},
        {"{devices: [{id: m1}]}",
         R"({"enabled":false,"mode":"auto","devices":[{"id":"m1","host":"","port":8193,"timeout_ms":5000,)"
         R"("max_axes":8,"macros":[],"simulator":false}]})"},
        {"{enabled: true, mode: library, lib_path: /opt/fwlib.so, devices: [{id: m1, name: Lathe, host: 10.0.0.5, "
         "port: 8194, timeout_ms: 0, max_axes: 0, macros: [1, 4294967295], simulator: true}]}",
         R"({"enabled":true,"mode":"library","lib_path":"/opt/fwlib.so","devices":[{"id":"m1","name":"Lathe",)"
         R"("host":"10.0.0.5","port":8194,"timeout_ms":0,"max_axes":0,"macros":[1,4294967295],"simulator":true}]})"},
    };
    expect_written<FocasConfig>(cases);
}

TEST(FocasConfig, ModeWordsAreExact) {
    EXPECT_EQ(yaml_value<FocasConfig>("{mode: auto}").mode, FocasMode::automatic);
    EXPECT_EQ(yaml_value<FocasConfig>("{mode: native}").mode, FocasMode::native);
    EXPECT_EQ(yaml_value<FocasConfig>("{mode: library}").mode, FocasMode::library);
    // A tagged null names the word.
    EXPECT_EQ(yaml_value<FocasConfig>("{mode: !native }").mode, FocasMode::native);
    const ErrorCase cases[] = {
        {"{mode: Auto}", "mode: unknown variant `Auto`, expected one of `auto`, `native`, `library`"},
        {"{mode: ' auto'}", "mode: unknown variant ` auto`, expected one of `auto`, `native`, `library`"},
        {"{mode: ''}", "mode: unknown variant ``, expected one of `auto`, `native`, `library`"},
        {"{mode: ~}", "mode: invalid type: null, expected enum FocasMode"},
        {"{mode: 1}", "mode: invalid type: integer `1`, expected enum FocasMode"},
    };
    expect_errors<FocasConfig>(cases);
}

TEST(FocasConfig, LibraryPathTakesEitherSpellingOnce) {
    EXPECT_EQ(yaml_value<FocasConfig>("{lib_path: a.so}").lib_path, "a.so");
    EXPECT_EQ(yaml_value<FocasConfig>("{dll_path: C:/fanuc/Fwlib32.dll}").lib_path, "C:/fanuc/Fwlib32.dll");
    // The reader keeps any text; the adapter judges the path.
    EXPECT_EQ(yaml_value<FocasConfig>("{lib_path: ../x.txt}").lib_path, "../x.txt");
    const ErrorCase cases[] = {
        {"{lib_path: a.so, dll_path: b.dll}", "duplicate field `lib_path`"},
        {"{dll_path: b.dll, lib_path: a.so}", "duplicate field `lib_path`"},
        {"{dll_path: b.dll, dll_path: b.dll}", "duplicate field `lib_path`"},
        {"{dll_path: 5}", "dll_path: invalid type: integer `5`, expected a string"},
    };
    expect_errors<FocasConfig>(cases);
}

TEST(FocasConfig, ValueKindsAndRanges) {
    const ErrorCase cases[] = {
        {"{enabled: 'true'}", "enabled: invalid type: string \"true\", expected a boolean"},
        {"{enabled: yes}", "enabled: invalid type: string \"yes\", expected a boolean"},
        {"{enabled: ~}", "enabled: invalid type: null, expected a boolean"},
        {"{devices: {id: m1}}", "devices: invalid type: map, expected a sequence"},
        {"{devices: [{id: m1, port: 70000}]}", "devices[0].port: invalid value: integer `70000`, expected u16"},
        {"{devices: [{id: m1, port: '8193'}]}", "devices[0].port: invalid type: string \"8193\", expected u16"},
        {"{devices: [{id: m1, port: -1}]}", "devices[0].port: invalid value: integer `-1`, expected u16"},
        {"{devices: [{id: m1, port: 8193.0}]}", "devices[0].port: invalid type: floating point `8193.0`, expected u16"},
        {"{devices: [{id: m1, port: ~}]}", "devices[0].port: invalid type: null, expected u16"},
        {"{devices: [{id: m1, timeout_ms: 4294967296}]}",
         "devices[0].timeout_ms: invalid value: integer `4294967296`, expected u32"},
        {"{devices: [{id: m1, max_axes: 65536}]}", "devices[0].max_axes: invalid value: integer `65536`, expected u16"},
        {"{devices: [{id: m1, macros: [1, -2]}]}", "devices[0].macros[1]: invalid value: integer `-2`, expected u32"},
        {"{devices: [{id: m1, macros: 5}]}", "devices[0].macros: invalid type: integer `5`, expected a sequence"},
        {"{devices: [{id: 7}]}", "devices[0].id: invalid type: integer `7`, expected a string"},
        {"{devices: [{id: m1, host: ~}]}", "devices[0].host: invalid type: null, expected a string"},
        {"{devices: [{id: m1, simulator: 1}]}", "devices[0].simulator: invalid type: integer `1`, expected a boolean"},
        {"{devices: [{name: Lathe}]}", "devices[0]: missing field `id`"},
        {"{devices: [{id: a}, {id: b, id: c}]}", "devices[1]: duplicate field `id`"},
        {"{devices: [~]}", "devices[0]: missing field `id`"},
        {"[]", "invalid type: sequence, expected struct FocasConfig"},
        {"text", "invalid type: string \"text\", expected struct FocasConfig"},
    };
    expect_errors<FocasConfig>(cases);
}

TEST(FocasConfig, UnknownKeysAreSkippedWhateverTheyHold) {
    const auto c = yaml_value<FocasConfig>(
        "{colour: [1, {a: b}], enabled: true, Enabled: '?!', devices: [{id: m1, extra: !tag {x: 1}, port: 1}]}");
    EXPECT_TRUE(c.enabled);
    ASSERT_EQ(c.devices.size(), 1u);
    EXPECT_EQ(c.devices[0].port, 1);
}

TEST(FocasConfig, TagsAreLookedThrough) {
    const auto c = yaml_value<FocasConfig>("!cfg {enabled: !!bool true, devices: !list [!dev {id: !!str 12}]}");
    EXPECT_TRUE(c.enabled);
    ASSERT_EQ(c.devices.size(), 1u);
    EXPECT_EQ(c.devices[0].id, "12");
}

}  // namespace
}  // namespace kelm::sources::focas
