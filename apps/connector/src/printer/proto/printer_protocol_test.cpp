#include "printer/proto/printer_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::printer::proto {
namespace {

// The family settings as the printer entry hands them on: one map holding
// `protocol` and the options.
Result<ProtocolSettings> from_yaml(std::string_view text) {
    auto doc = core::parse_yaml_document(text);
    if (!doc) return fail(std::move(doc.error()));
    core::YamlSource src(*doc);
    return core::read<ProtocolSettings>(src);
}

// YAML messages end with the position of the value; the tables compare the
// rest.
std::string strip_position(std::string message) {
    const auto at = message.rfind(" at line ");
    if (at != std::string::npos) message.erase(at);
    return message;
}

std::string yaml_error(std::string_view text) {
    auto r = from_yaml(text);
    return r ? "<read without error>" : strip_position(r.error().with_path());
}

std::string json_error(std::string_view text) {
    auto r = core::read_json_text<ProtocolSettings>(text);
    return r ? "<read without error>" : strip_position(r.error().with_path());
}

TEST(PrinterProtocol, FamilyTableMatchesTheChoice) {
    ASSERT_EQ(printer_families().size(), std::variant_size_v<ProtocolSettings>);
    for (const auto& f : printer_families()) {
        EXPECT_EQ(protocol_name(f.protocol), f.name);
        EXPECT_EQ(parse_printer_protocol(f.name), f.protocol);
        const ProtocolSettings s = default_settings(f.protocol);
        EXPECT_EQ(protocol_of(s), f.protocol);
        // The name written for a family reads back as that family.
        auto back = core::read_json_text<ProtocolSettings>(core::write_json_text(s));
        ASSERT_TRUE(back.has_value()) << f.name << ": " << back.error().with_path();
        EXPECT_EQ(*back, s) << f.name;
    }
    EXPECT_EQ(parse_printer_protocol("Zebra"), std::nullopt);
    EXPECT_EQ(parse_printer_protocol(" zebra"), std::nullopt);
}

// A family given only its name takes every default.
TEST(PrinterProtocol, DefaultsOfEachFamily) {
    struct Case {
        std::string_view yaml;
        std::string_view written;
    };
    const Case cases[] = {
        {"protocol: markem_imaje", R"({"protocol":"markem_imaje","head":1,"jet":1,"enq":true})"},
        {"protocol: hitachi",
         R"({"protocol":"hitachi","go_online":true,"count_block":1,"counter_start":"1","recall_delay_ms":500})"},
        {"protocol: zipher", R"({"protocol":"zipher","counter_start":"1"})"},
        {"protocol: eotsum", R"({"protocol":"eotsum"})"},
        {"protocol: ascii", R"({"protocol":"ascii","terminator":"\r\n"})"},
        {"protocol: domino", R"({"protocol":"domino","variant":"ax","delimiter":",","fixed_response":false})"},
        {"protocol: zebra",
         R"({"protocol":"zebra","drive":"E:","precheck":true,"confirm":false,"confirm_timeout_ms":30000,"confirm_poll_ms":500})"},
        {"protocol: tsc", R"({"protocol":"tsc","precheck":true})"},
        {"protocol: sato", R"({"protocol":"sato","precheck":true,"encoding":"ascii"})"},
    };
    for (const auto& c : cases) {
        auto s = from_yaml(c.yaml);
        ASSERT_TRUE(s.has_value()) << c.yaml << ": " << s.error().with_path();
        EXPECT_EQ(core::write_json_text(*s), c.written) << c.yaml;
    }
}

// Every option of every family, read and written back in declared order.
TEST(PrinterProtocol, EveryOptionReadsAndWritesBack) {
    const std::string_view cases[] = {
        R"({"protocol":"markem_imaje","head":2,"jet":4,"enq":false})",
        R"({"protocol":"hitachi","go_online":false,"count_block":8,"counter_start":"0001","recall_delay_ms":0})",
        R"({"protocol":"zipher","counter_field":"lot","counter_start":"10"})",
        R"({"protocol":"eotsum","select":"SEL {message}","data":"DAT {fields}","counter":"CNT {counter}","status":"STS","defaults":{"a":"1","b":""}})",
        R"({"protocol":"ascii","select":"S","data":"D","counter":"C","status":"Q","defaults":{"x":"y"},"terminator":"","ack":"^OK","nak":"^ERR"})",
        R"({"protocol":"domino","variant":"ax","delimiter":";","fixed_response":true})",
        R"({"protocol":"zebra","drive":"R:","templates":{"box":"^XA^FDx^FS^XZ"},"precheck":false,"confirm":true,"confirm_timeout_ms":1,"confirm_poll_ms":2})",
        R"({"protocol":"tsc","templates":{"t":"PRINT 1"},"precheck":false})",
        R"({"protocol":"sato","templates":{"a":"b"},"precheck":false,"encoding":"latin1"})",
    };
    for (const auto text : cases) {
        auto s = core::read_json_text<ProtocolSettings>(text);
        ASSERT_TRUE(s.has_value()) << text << ": " << s.error().with_path();
        EXPECT_EQ(core::write_json_text(*s), text);
        // The same map read from YAML (JSON is YAML) gives the same settings.
        auto y = from_yaml(text);
        ASSERT_TRUE(y.has_value()) << text << ": " << y.error().with_path();
        EXPECT_EQ(*y, *s) << text;
    }
}

TEST(PrinterProtocol, ReadingErrors) {
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    const Case cases[] = {
        {"drive: 'E:'", "missing field `protocol`"},
        {"{}", "missing field `protocol`"},
        {"protocol: Zebra",
         "unknown variant `Zebra`, expected one of `markem_imaje`, `hitachi`, `zipher`, `eotsum`, `ascii`, "
         "`domino`, `zebra`, `tsc`, `sato`"},
        {"protocol: ''",
         "unknown variant ``, expected one of `markem_imaje`, `hitachi`, `zipher`, `eotsum`, `ascii`, "
         "`domino`, `zebra`, `tsc`, `sato`"},
        // Even the same name twice is a repeat.
        {"protocol: zebra\nprotocol: zebra", "duplicate field `protocol`"},
        {"protocol: 1", "protocol: invalid type: integer `1`, expected variant identifier"},
        {"protocol: ~", "protocol: invalid type: null, expected variant identifier"},
        {"protocol: zebra\ndrive: 'E:'\ndrive: 'R:'", "duplicate field `drive`"},
        {"protocol: hitachi\ncounter_start: 1", "counter_start: invalid type: integer `1`, expected a string"},
        {"protocol: zipher\ncounter_start: 1", "counter_start: invalid type: integer `1`, expected a string"},
        {"protocol: hitachi\ncount_block: 300", "count_block: invalid value: integer `300`, expected u8"},
        {"protocol: hitachi\ncount_block: -1", "count_block: invalid value: integer `-1`, expected u8"},
        {"protocol: hitachi\nrecall_delay_ms: 1.5",
         "recall_delay_ms: invalid type: floating point `1.5`, expected u64"},
        {"protocol: markem_imaje\nhead: 256", "head: invalid value: integer `256`, expected u8"},
        {"protocol: markem_imaje\nenq: 'true'", "enq: invalid type: string \"true\", expected a boolean"},
        {"protocol: markem_imaje\nenq: yes", "enq: invalid type: string \"yes\", expected a boolean"},
        {"protocol: domino\nvariant: gx", "variant: unknown variant `gx`, expected `ax`"},
        {"protocol: domino\nvariant: AX", "variant: unknown variant `AX`, expected `ax`"},
        {"protocol: sato\nencoding: utf8", "encoding: unknown variant `utf8`, expected `ascii` or `latin1`"},
        // An empty YAML value is null: a type error for every option that is
        // not an optional text.
        {"protocol: zebra\ntemplates:", "templates: invalid type: null, expected a map"},
        {"protocol: zebra\ndrive:", "drive: invalid type: null, expected a string"},
        {"protocol: ascii\nterminator: ~", "terminator: invalid type: null, expected a string"},
        {"protocol: eotsum\ndefaults: ~", "defaults: invalid type: null, expected a map"},
        {"protocol: eotsum\ndefaults: {a: 1}", "defaults.a: invalid type: integer `1`, expected a string"},
        {"protocol: zebra\ntemplates: [a]", "templates: invalid type: sequence, expected a map"},
        {"protocol: zebra\nconfirm_poll_ms: '500'", "confirm_poll_ms: invalid type: string \"500\", expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error(c.yaml), c.message) << c.yaml;
}

TEST(PrinterProtocol, JsonTextErrorsMatchYaml) {
    EXPECT_EQ(json_error(R"({"drive":"E:"})"), "missing field `protocol`");
    EXPECT_EQ(json_error(R"({"protocol":"tsc","precheck":null})"), "precheck: invalid type: null, expected a boolean");
    EXPECT_EQ(json_error(R"({"protocol":"sato","encoding":"UTF8"})"),
              "encoding: unknown variant `UTF8`, expected `ascii` or `latin1`");
}

TEST(PrinterProtocol, KeysOfOtherFamiliesAndUnknownKeysAreIgnored) {
    // `head` belongs to markem_imaje; a misspelled key may even repeat.
    auto z = from_yaml("head: 9\nprotocol: zebra\ndrvie: x\ndrvie: y\nconfirm: true\nenq: 5");
    ASSERT_TRUE(z.has_value()) << z.error().with_path();
    const auto& zebra = std::get<ZebraOptions>(*z);
    EXPECT_EQ(zebra.drive, "E:");
    EXPECT_TRUE(zebra.confirm);

    // An ignored key may hold any value at all.
    auto m = from_yaml("protocol: markem_imaje\ntemplates: [1, {a: ~}]\ndrive: 7");
    ASSERT_TRUE(m.has_value()) << m.error().with_path();
    EXPECT_EQ(std::get<MarkemImajeOptions>(*m), MarkemImajeOptions{});
}

TEST(PrinterProtocol, NullOptionalTextsAreAbsent) {
    auto a = from_yaml("protocol: ascii\nack: ~\nnak:\nselect: ~\nterminator: ''");
    ASSERT_TRUE(a.has_value()) << a.error().with_path();
    const auto& ascii = std::get<AsciiOptions>(*a);
    EXPECT_EQ(ascii.ack, std::nullopt);
    EXPECT_EQ(ascii.nak, std::nullopt);
    EXPECT_EQ(ascii.select, std::nullopt);
    EXPECT_EQ(ascii.terminator, "");
    EXPECT_EQ(core::write_json_text(*a), R"({"protocol":"ascii","terminator":""})");

    auto z = from_yaml("protocol: zipher\ncounter_field: ~");
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(std::get<ZipherOptions>(*z).counter_field, std::nullopt);
}

TEST(PrinterProtocol, ValuesAreTypedByTheYamlCoreSchema) {
    // A quoted number is text where text is expected; `yes` is text too.
    auto h = from_yaml("protocol: hitachi\ncounter_start: '1'\ncount_block: 8");
    ASSERT_TRUE(h.has_value()) << h.error().with_path();
    EXPECT_EQ(std::get<HitachiOptions>(*h).counter_start, "1");
    EXPECT_EQ(std::get<HitachiOptions>(*h).count_block, 8);

    auto d = from_yaml("protocol: domino\ndelimiter: yes");
    ASSERT_TRUE(d.has_value()) << d.error().with_path();
    EXPECT_EQ(std::get<DominoOptions>(*d).delimiter, "yes");

    // Template texts keep their line ends.
    auto t = from_yaml("protocol: tsc\ntemplates:\n  lbl: |\n    SIZE 50 mm\n    PRINT 1\n");
    ASSERT_TRUE(t.has_value()) << t.error().with_path();
    EXPECT_EQ(std::get<TscOptions>(*t).templates.at("lbl"), "SIZE 50 mm\nPRINT 1\n");
}

}  // namespace
}  // namespace kelm::printer::proto
