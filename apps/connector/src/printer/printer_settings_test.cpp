/*
 * Pins how a printer entry is read from YAML and JSON, which error comes first when several apply,
 * and what is written back. A small stand-alone record holds the `printers` list, so entries can
 * be read inside a list as well as alone. Most tests feed a text to a reader and compare either
 * the fields or the full error with its key path. Positions are stripped from most messages, with
 * one test checking that they are there. Limits such as the range of count_block are not tested
 * here, because reading only asks whether a value fits its field's type.
 */
#include "printer/printer_settings.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::printer {
namespace {

// The top-level `printers` list as the whole-configuration reader holds it.
struct PrinterSections {
    // Stays empty when the key is absent or null.
    std::vector<PrinterConfig> printers;
};

}  // namespace
}  // namespace kelm::printer

namespace kelm::core {
// The specialization has to stand in the namespace of the primary template and before the first
// read of PrinterSections, which is why the surrounding namespace is closed and opened again.
template <>
struct RecordInfo<printer::PrinterSections> {
    // A record's declared name is the one type errors print, as in "expected struct
    // PrinterConfig".
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("printers", &printer::PrinterSections::printers)};
};
}  // namespace kelm::core

namespace kelm::printer {
namespace {

using core::test_support::without_position;
using core::test_support::yaml_value;
using printer::proto::HitachiOptions;
using printer::proto::PrinterProtocol;
using printer::proto::ZebraOptions;

// These tables pin the wording, not the position.
template <class T>
std::string yaml_error(std::string_view text) {
    // The type has to be named by the caller, since it cannot be deduced from the text.
    return core::test_support::yaml_error_without_position<T>(text);
}

// Ends in a newline so that a test can put more keys straight after it, and starts at column one
// so that it can follow any complete line.
constexpr std::string_view kTcp = "transport: {kind: tcp, host: 10.0.0.5, port: 9100}\n";

// Returns a fixed text when the read succeeds, so a case that should have failed shows up as a
// plain mismatch and no error is taken from a good result. with_path puts the key path in front of
// the message, as in "verify.method: ...".
std::string printer_error(std::string_view yaml) {
    auto r = PrinterConfig::from_yaml(yaml);
    return r ? "<read without error>" : without_position(r.error().with_path());
}

// Only the three required keys are given: id, protocol and transport.
TEST(PrinterConfigRead, MinimalPrinterTakesEveryDefault) {
    const auto p = PrinterConfig::from_yaml(std::string("id: p1\nprotocol: zebra\n") + std::string(kTcp));
    ASSERT_TRUE(p.has_value()) << p.error().with_path();
    // The written record shows the defaults and the order of the declaration, with the family's
    // options last. Absent name, line and verify are left out, and so are the empty messages and
    // fields maps, which are declared with skip_empty.
    EXPECT_EQ(core::write_json_text(*p),
              R"({"id":"p1","enabled":true,"transport":{"kind":"tcp","host":"10.0.0.5","port":9100},)"
              R"("timeout_ms":3000,"connect_timeout_ms":5000,"protocol":"zebra","drive":"E:","precheck":true,)"
              R"("confirm":false,"confirm_timeout_ms":30000,"confirm_poll_ms":500})");
    // The kind is worked out from the options held in the variant, not stored beside them.
    EXPECT_EQ(p->protocol_kind(), PrinterProtocol::zebra);
    EXPECT_FALSE(p->verify.has_value());
    EXPECT_FALSE(p->name.has_value());
    EXPECT_TRUE(p->messages.empty());
}

TEST(PrinterConfigRead, PrintersListAbsentNullAndWrongKind) {
    // A key the record does not declare is ignored, so this reads as a configuration without
    // printers.
    EXPECT_TRUE(yaml_value<PrinterSections>("other: 1").printers.empty());
    EXPECT_TRUE(yaml_value<PrinterSections>("printers:").printers.empty());
    EXPECT_TRUE(yaml_value<PrinterSections>("printers: ~").printers.empty());
    EXPECT_TRUE(yaml_value<PrinterSections>("printers: []").printers.empty());
    // A single printer written directly under the key is refused; it is not taken as a list of
    // one.
    EXPECT_EQ(yaml_error<PrinterSections>("printers:\n  id: p\n  protocol: tsc"),
              "printers: invalid type: map, expected a sequence");
    // A null entry is read like an empty map and fails on the first required key, while a plain
    // string below fails on its type.
    EXPECT_EQ(yaml_error<PrinterSections>("printers:\n  - ~"), "printers[0]: missing field `id`");
    EXPECT_EQ(yaml_error<PrinterSections>("printers:\n  - p1"),
              "printers[0]: invalid type: string \"p1\", expected struct PrinterConfig");
}

// Where a case has several things wrong, the expected message shows which one wins. For example,
// "name: x" lacks id, transport and protocol, and only id is reported.
TEST(PrinterConfigRead, ReadingErrorsInOrder) {
    struct Case {
        std::string yaml;
        std::string_view message;
    };
    // A std::string copy, because a string literal and a string_view cannot be joined with +.
    const std::string tcp(kTcp);
    // "Invalid type" means the wrong kind of value, "invalid value" the right kind outside the
    // field's range: timeout_ms 1.5 is the first, -1 the second. A count_block of 300 fails here
    // because u8 ends at 255; a 9 would fit, and is left for validate_printer_config to refuse.
    const Case cases[] = {
        // Missing keys: id, then transport, then protocol.
        {"name: x", "missing field `id`"},
        {"protocol: zebra\n" + tcp, "missing field `id`"},
        {"id: p\nprotocol: zebra", "missing field `transport`"},
        {"id: p\n" + tcp, "missing field `protocol`"},
        {"id: p\n" + tcp + "drive: 'E:'", "missing field `protocol`"},
        // A bad common key comes before anything missing, wherever it stands.
        {"protocol: Zebra\nenabled: 'yes'", "enabled: invalid type: string \"yes\", expected a boolean"},
        // Everything about the protocol comes before the family's options.
        {"drive: 5\nid: p\nprotocol: Zebra\n" + tcp,
         "unknown variant `Zebra`, expected one of `markem_imaje`, `hitachi`, `zipher`, `eotsum`, `ascii`, `domino`, "
         "`zebra`, `tsc`, `sato`"},
        {"id: p\nprotocol: zebra\nprotocol: zebra\n" + tcp, "duplicate field `protocol`"},
        {"id: p\nprotocol: [zebra]\n" + tcp, "protocol: invalid type: sequence, expected variant identifier"},
        // Common keys.
        {"id: 123\nprotocol: tsc\n" + tcp, "id: invalid type: integer `123`, expected a string"},
        {"id: ~\nprotocol: tsc\n" + tcp, "id: invalid type: null, expected a string"},
        {"id: p\nid: p\nprotocol: tsc\n" + tcp, "duplicate field `id`"},
        {"id: p\nname: a\nname: b\nprotocol: tsc\n" + tcp, "duplicate field `name`"},
        {"id: p\nline: 4\nprotocol: tsc\n" + tcp, "line: invalid type: integer `4`, expected a string"},
        {"id: p\nenabled: ~\nprotocol: tsc\n" + tcp, "enabled: invalid type: null, expected a boolean"},
        {"id: p\nmessages: {label: 1}\nprotocol: tsc\n" + tcp,
         "messages.label: invalid type: integer `1`, expected a string"},
        {"id: p\nfields: [a]\nprotocol: tsc\n" + tcp, "fields: invalid type: sequence, expected a map"},
        {"id: p\ntimeout_ms: -1\nprotocol: tsc\n" + tcp, "timeout_ms: invalid value: integer `-1`, expected u64"},
        {"id: p\ntimeout_ms: 1.5\nprotocol: tsc\n" + tcp,
         "timeout_ms: invalid type: floating point `1.5`, expected u64"},
        {"id: p\nconnect_timeout_ms: '5000'\nprotocol: tsc\n" + tcp,
         "connect_timeout_ms: invalid type: string \"5000\", expected u64"},
        // The link.
        {"id: p\nprotocol: tsc\ntransport: tcp",
         "transport: invalid type: string \"tcp\", expected internally tagged enum TransportConfig"},
        {"id: p\nprotocol: tsc\ntransport: ~",
         "transport: invalid type: null, expected internally tagged enum TransportConfig"},
        {"id: p\nprotocol: tsc\ntransport: {host: h, port: 1}", "transport: missing field `kind`"},
        {"id: p\nprotocol: tsc\ntransport: {kind: usb}",
         "transport: unknown variant `usb`, expected `tcp` or `serial`"},
        // Verification.
        {"id: p\nverify: scan\nprotocol: tsc\n" + tcp,
         "verify: invalid type: string \"scan\", expected struct VerifyOptions"},
        {"id: p\nverify: {method: Scan}\nprotocol: tsc\n" + tcp,
         "verify.method: unknown variant `Scan`, expected `scan` or `printer`"},
        {"id: p\nverify: {method: 1}\nprotocol: tsc\n" + tcp,
         "verify.method: invalid type: integer `1`, expected enum VerifyMethod"},
        {"id: p\nverify: {window_ms: -5}\nprotocol: tsc\n" + tcp,
         "verify.window_ms: invalid value: integer `-5`, expected u64"},
        {"id: p\nverify: {window_ms: 1, window_ms: 1}\nprotocol: tsc\n" + tcp, "verify: duplicate field `window_ms`"},
        {"id: p\nverify: {scanner: 7}\nprotocol: tsc\n" + tcp,
         "verify.scanner: invalid type: integer `7`, expected a string"},
        // The family's options.
        {"id: p\nprotocol: hitachi\ncounter_start: 1\n" + tcp,
         "counter_start: invalid type: integer `1`, expected a string"},
        {"id: p\nprotocol: hitachi\ncount_block: 300\n" + tcp,
         "count_block: invalid value: integer `300`, expected u8"},
        {"id: p\nprotocol: domino\nvariant: gx\n" + tcp, "variant: unknown variant `gx`, expected `ax`"},
        {"id: p\nprotocol: sato\nencoding: utf8\n" + tcp,
         "encoding: unknown variant `utf8`, expected `ascii` or `latin1`"},
    };
    // The YAML is printed on a mismatch, as the same message can be expected from several cases.
    for (const auto& c : cases) EXPECT_EQ(printer_error(c.yaml), c.message) << c.yaml;
}

// The keys no common field consumes reach the family reader in document
// order, with the common keys standing anywhere between them: the first bad
// option in the document is the one reported, and a repeat is seen across
// the common keys.
TEST(PrinterConfigRead, LeftoverKeysReachTheFamilyReaderInDocumentOrder) {
    // Views are enough here, since each text is one literal that lives as long as the program.
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    // The first two pairs hold the same bad options in swapped order, and the error moves with the
    // order: with drive first the message is about drive, with precheck first about precheck. The
    // last two cases put common keys between the repeats, so a reader that compared only
    // neighbouring keys would miss them.
    const Case cases[] = {
        {"drive: 1\nid: p\nprecheck: 'x'\nprotocol: zebra\ntransport: {kind: tcp, host: h, port: 1}",
         "drive: invalid type: integer `1`, expected a string"},
        {"precheck: 'x'\nid: p\ndrive: 1\nprotocol: zebra\ntransport: {kind: tcp, host: h, port: 1}",
         "precheck: invalid type: string \"x\", expected a boolean"},
        {"id: p\nconfirm_poll_ms: -1\ntransport: {kind: tcp, host: h, port: 1}\nconfirm: 2\nprotocol: zebra",
         "confirm_poll_ms: invalid value: integer `-1`, expected u64"},
        {"id: p\nconfirm: 2\ntransport: {kind: tcp, host: h, port: 1}\nconfirm_poll_ms: -1\nprotocol: zebra",
         "confirm: invalid type: integer `2`, expected a boolean"},
        {"drive: 'A:'\nid: p\ntimeout_ms: 10\ndrive: 'B:'\nprotocol: zebra\ntransport: {kind: tcp, host: h, port: 1}",
         "duplicate field `drive`"},
        {"protocol: zebra\nid: p\nenabled: false\nprotocol: tsc\ntransport: {kind: tcp, host: h, port: 1}",
         "duplicate field `protocol`"},
    };
    for (const auto& c : cases) EXPECT_EQ(printer_error(c.yaml), c.message) << c.yaml;

    // Interleaved keys read into the right places.
    const auto p = PrinterConfig::from_yaml(
        "drive: 'R:'\nid: p\nconfirm: true\nname: n\nprotocol: zebra\ntemplates: {a: b}\n"
        "transport: {kind: tcp, host: h, port: 1}\nconfirm_poll_ms: 7");
    // Stops the test here on a failed read, before the record is dereferenced below.
    ASSERT_TRUE(p.has_value()) << p.error().with_path();
    // std::get throws if another family was read, so this line also checks the protocol.
    const auto& z = std::get<ZebraOptions>(p->protocol);
    EXPECT_EQ(z.drive, "R:");
    EXPECT_TRUE(z.confirm);
    // This key stands last in the text, after the transport, and still reaches the options.
    EXPECT_EQ(z.confirm_poll_ms, 7u);
    EXPECT_EQ(z.templates.at("a"), "b");
    // A common key placed between two family options lands in the printer record itself.
    EXPECT_EQ(p->name, "n");
}

// In a list the path starts with the entry's index, counted from zero, so the second printer is
// printers[1].
TEST(PrinterConfigRead, ErrorsCarryTheEntryPath) {
    const std::string text =
        "printers:\n"
        "  - {id: a, protocol: tsc, transport: {kind: tcp, host: h, port: 1}}\n"
        "  - {id: b, protocol: hitachi, count_block: 999, transport: {kind: tcp, host: h, port: 1}}\n";
    // The first entry is sound and must not be blamed. The option's path has no protocol step,
    // because the options are written directly in the printer entry.
    EXPECT_EQ(yaml_error<PrinterSections>(text), "printers[1].count_block: invalid value: integer `999`, expected u8");
    // This entry also lacks transport and protocol, but the bad common key is reported first.
    EXPECT_EQ(yaml_error<PrinterSections>("printers:\n  - {id: a, timeout_ms: x}"),
              "printers[0].timeout_ms: invalid type: string \"x\", expected u64");
    // Common keys read from YAML keep their position.
    auto r = PrinterConfig::from_yaml("id: p\ntimeout_ms: x");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(" at line 2 column"), std::string::npos) << r.error().message;
}

// Null and an empty map are not the same thing for every key, and the difference decides whether a
// printer is verified.
TEST(PrinterConfigRead, NullsAndEmptyMaps) {
    const auto p = PrinterConfig::from_yaml(std::string(kTcp) +
                                            "id: p\nname: ~\nline:\nmessages:\nfields: ~\nverify: ~\nprotocol: tsc");
    ASSERT_TRUE(p.has_value()) << p.error().with_path();
    // An explicit ~ and a key with nothing after it are both null, and both leave an optional
    // field unset.
    EXPECT_FALSE(p->name.has_value());
    EXPECT_FALSE(p->line.has_value());
    // For the two maps null means empty. A plain value such as enabled has no such reading: null
    // is an error there.
    EXPECT_TRUE(p->messages.empty());
    EXPECT_TRUE(p->fields.empty());
    EXPECT_FALSE(p->verify.has_value());

    const auto v = PrinterConfig::from_yaml(std::string(kTcp) + "id: p\nverify: {}\nprotocol: tsc");
    ASSERT_TRUE(v.has_value()) << v.error().with_path();
    // An empty map still switches verification on, with the default method and window, whereas
    // null leaves it off.
    ASSERT_TRUE(v->verify.has_value());
    EXPECT_EQ(*v->verify, VerifyOptions{});
    // The unset scanner is left out of the written record, not written as null.
    EXPECT_EQ(core::write_json_text(*v->verify), R"({"method":"scan","window_ms":10000})");

    const auto s = PrinterConfig::from_yaml(std::string(kTcp) + "id: p\nverify: {scanner: cam-1}\nprotocol: tsc");
    ASSERT_TRUE(s.has_value());
    // Naming a scanner alone is enough, as the method defaults to scan, the one method that
    // validation lets a scanner go with.
    EXPECT_EQ(*s->verify, (VerifyOptions{VerifyMethod::scan, 10000, "cam-1"}));
}

// Keys describing a printer's live state, such as connected or jobs_ok, may be sent back with its
// settings without causing an error.
TEST(PrinterConfigRead, UnknownKeysAndLiveMembersAreIgnored) {
    const auto p = PrinterConfig::from_yaml(std::string(kTcp) +
                                            "id: p\nprotocol: hitachi\ncolour: [1, 2]\nhead: 9\nhead: 9\n"
                                            "origin: config\nconnected: true\nconfirms: acked\njobs_ok: 3\n"
                                            "jobs_failed: 0\nlast_job: ~\nverify: {method: printer, extra: 1}");
    ASSERT_TRUE(p.has_value()) << p.error().with_path();
    // Equal to the defaults, so none of the extra keys changed an option. The repeated head passes
    // too: hitachi does not know that key, and duplicates are reported only for known ones.
    EXPECT_EQ(std::get<HitachiOptions>(p->protocol), HitachiOptions{});
    // The unknown key inside verify is dropped in the same way as those of the printer.
    EXPECT_EQ(p->verify->method, VerifyMethod::printer);
}

// The quotes matter: '12' and 'yes' are text, while an unquoted number is refused as the wrong
// type.
TEST(PrinterConfigRead, MapValuesAreTextAndKeepNameOrder) {
    const auto p = PrinterConfig::from_yaml(std::string(kTcp) +
                                            "id: p\nprotocol: markem_imaje\n"
                                            "messages: {lot: '12', batch: ''}\nfields: {z: '3', a: 'yes'}");
    ASSERT_TRUE(p.has_value()) << p.error().with_path();
    // std::map sorts by key, so batch comes before lot although the text has them the other way
    // round. An empty value is kept.
    EXPECT_EQ(core::write_json_text(p->messages), R"({"batch":"","lot":"12"})");
    EXPECT_EQ(core::write_json_text(p->fields), R"({"a":"yes","z":"3"})");
}

// The JSON forms read the same keys with the same defaults and messages, and
// what the record writes reads back as the same record.
TEST(PrinterConfigJson, FormsAgreeAndWriteBackReadsTheSame) {
    // Values differ from the known defaults, so a key lost on the way would show. The scanner
    // beside method printer is fine for reading, though validate_printer_config would refuse it.
    // In this raw literal "\r" is two characters; YAML's double quotes turn them into one carriage
    // return.
    const std::string_view yaml = R"(
id: press-1
name: Press 1
line: L1
enabled: false
transport: {kind: serial, path: /dev/ttyS0, baud: 19200, data_bits: 7, parity: even, stop_bits: 2, flow_control: hardware}
messages: {lot: "3"}
fields: {code: "1"}
timeout_ms: 100
connect_timeout_ms: 200
verify: {method: printer, window_ms: 5, scanner: cam}
protocol: ascii
terminator: "\r"
ack: ^OK
defaults: {a: b}
)";
    const auto from_yaml = PrinterConfig::from_yaml(yaml);
    ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().with_path();
    const std::string written = core::write_json_text(*from_yaml);
    // Output follows the declared order, not the order of the YAML: defaults stands last in the
    // text above but is written before terminator. The carriage return is escaped again.
    EXPECT_EQ(
        written,
        R"({"id":"press-1","name":"Press 1","line":"L1","enabled":false,)"
        R"("transport":{"kind":"serial","path":"/dev/ttyS0","baud":19200,"data_bits":7,"parity":"even",)"
        R"("stop_bits":2,"flow_control":"hardware"},"messages":{"lot":"3"},"fields":{"code":"1"},)"
        R"("timeout_ms":100,"connect_timeout_ms":200,"verify":{"method":"printer","window_ms":5,"scanner":"cam"},)"
        R"("protocol":"ascii","defaults":{"a":"b"},"terminator":"\r","ack":"^OK"})");
    const auto from_text = PrinterConfig::from_json_text(written);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().with_path();
    // The defaulted comparison covers every member, the transport and family options included, so
    // no field can differ unnoticed.
    EXPECT_EQ(*from_text, *from_yaml);
    // Goes through a parsed object, where the order of the keys may differ from the text; the
    // record must be the same.
    const auto from_value = PrinterConfig::from_json_value(nlohmann::json::parse(written));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().with_path();
    EXPECT_EQ(*from_value, *from_yaml);
}

// Same wording as for YAML, including which missing key is named first.
TEST(PrinterConfigJson, ReadingErrors) {
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"protocol":"zebra"})", "missing field `id`"},
        {R"({"id":"p","protocol":"zebra"})", "missing field `transport`"},
        {R"({"id":"p","transport":{"kind":"tcp","host":"h","port":1}})", "missing field `protocol`"},
        // JSON text may repeat a key; the handed entries keep both.
        {R"({"id":"p","protocol":"zebra","transport":{"kind":"tcp","host":"h","port":1},"protocol":"tsc"})",
         "duplicate field `protocol`"},
        {R"({"id":"p","drive":"A:","transport":{"kind":"tcp","host":"h","port":1},"protocol":"zebra","drive":"B:"})",
         "duplicate field `drive`"},
        {R"({"id":"p","protocol":"zipher","counter_start":1,"transport":{"kind":"tcp","host":"h","port":1}})",
         "counter_start: invalid type: integer `1`, expected a string"},
        {R"({"id":"p","enabled":null})", "enabled: invalid type: null, expected a boolean"},
        {R"("p")", "invalid type: string \"p\", expected struct PrinterConfig"},
    };
    for (const auto& c : cases) {
        auto text = PrinterConfig::from_json_text(c.json);
        // Ends the test when a bad text is accepted, before an error is read from it.
        ASSERT_FALSE(text.has_value()) << c.json;
        // Stripped here because an error from text may carry a position.
        EXPECT_EQ(without_position(text.error().with_path()), c.message) << c.json;
    }
    // The parsed JSON value (each key once) gives the same messages.
    auto value = PrinterConfig::from_json_value(nlohmann::json::parse(R"({"id":"p","protocol":"tsc"})"));
    ASSERT_FALSE(value.has_value());
    // Compared without stripping, as a parsed value has no place in a text to report.
    EXPECT_EQ(value.error().with_path(), "missing field `transport`");
}

// Every key of the printers section, set once in the full configuration
// example.
TEST(ConfigFragment, PrinterSectionsReadFromTheFragment) {
    // Read from the shared full example, so adding a family means extending the example, the count
    // below and the family table together.
    const std::string full_text = core::test_support::full_config_text();

    const auto printers = core::test_support::read_yaml<PrinterSections>(full_text);
    ASSERT_TRUE(printers.has_value()) << printers.error().with_path();
    // Must stop the test on a wrong count, because the lines below index the list directly.
    ASSERT_EQ(printers->printers.size(), 9u);
    // One printer of each family, in table order.
    for (std::size_t i = 0; i < printers->printers.size(); ++i)
        EXPECT_EQ(printers->printers[i].protocol_kind(), printer::proto::printer_families()[i].protocol) << i;
    // The first printer must have verify set, since the optional is dereferenced without a check.
    EXPECT_EQ(printers->printers[0].verify->scanner, "cam-1");
    // Index 6 is zebra, the seventh family in the table; std::get would throw if the order
    // changed.
    EXPECT_EQ(std::get<ZebraOptions>(printers->printers[6].protocol).drive, "R:");
}

}  // namespace
}  // namespace kelm::printer
