// Printer, transform, high-availability and OPC UA server steps.
#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::expect_rows;
using validate_testing::outcome;
using validate_testing::Row;

// Pins the texts with which the output sections are refused, and the one log line that a harmless
// transform setting leaves behind. Tables of fragments go through expect_rows, and single
// fragments through outcome, which returns the error message or "<passes>". Prefixes are part of
// what is tested: printer errors start with "printers: ", while those of the `ha` section arrive
// without any addition.
TEST(ValidateTransform, OnErrorAndSinkNames) {
    // 'PassThrough' shows that on_error ignores case, and ' Push ' and CH that sink names are
    // trimmed and lowered. The source row has a valid first entry, so the error must carry the key
    // of the second, http:m1; it lists ' kafka' and s3 but leaves out the known hub between them.
    // A source without a key leaves the brackets empty.
    const Row rows[] = {
        {"PassThrough", "transform: {on_error: PassThrough}", "<passes>"},
        {"empty", "transform: {on_error: ''}", "<passes>"},
        {"retry", "transform: {on_error: retry}", "transform.on_error must be passthrough|drop|fail (got 'retry')"},
        {"Push with blanks", "transform: {default: {sinks: [' Push ', hub, CH]}}", "<passes>"},
        {"kafka on default", "transform: {default: {sinks: [hub, kafka]}}",
         "transform.default.sinks has unknown sink name(s) [\"kafka\"] (expected "
         "hub/push/nats/mqtt/storage/clickhouse/postgres)"},
        {"two unknown on a source",
         "transform: {sources: [{key: 'modbus:*', sinks: [hub]}, {key: 'http:m1', sinks: "
         "[' kafka', hub, s3]}]}",
         "transform.sources[http:m1].sinks has unknown sink name(s) [\" kafka\", \"s3\"] (expected "
         "hub/push/nats/mqtt/storage/clickhouse/postgres)"},
        {"source without key", "transform: {sources: [{sinks: [x]}]}",
         "transform.sources[].sinks has unknown sink name(s) [\"x\"] (expected "
         "hub/push/nats/mqtt/storage/clickhouse/postgres)"},
        {"empty list", "transform: {default: {sinks: []}}", "<passes>"},
    };
    expect_rows(rows);
}

TEST(ValidateTransform, EnabledWithoutScriptsOnlyLogs) {
    struct Case {
        std::string_view over;
        bool logged;
    };
    // Empty strings for script and script_inline count as no script, so the second row logs just
    // like the first. One source with a script is enough to silence the line, and so is switching
    // transform off.
    const Case cases[] = {
        {"transform: {enabled: true}", true},
        {"transform: {enabled: true, default: {script: ''}, sources: [{key: 'a:*', script_inline: ''}]}", true},
        {"transform: {enabled: true, sources: [{key: 'a:*', script_inline: 'x'}]}", false},
        // The legacy key is moved by the loader; read directly it is no route.
        {"transform: {enabled: true, default: {script: s.js}}", false},
        {"transform: {enabled: false}", false},
    };
    for (const auto& c : cases) {
        load_testing::LogCapture log;
        EXPECT_EQ(outcome(c.over), "<passes>") << c.over;
        // Comparing with "" in the quiet cases also proves that no other check logged anything.
        EXPECT_EQ(log.text(),
                  c.logged ? "info transform enabled with no scripts — all records pass through untouched\n" : "")
            << c.over;
    }
}

TEST(ValidatePrinters, DuplicateIds) {
    // The definition has to be valid by itself: check_printers validates each printer before it
    // looks at its id, so a faulty one would be reported in place of the duplicate.
    constexpr std::string_view kPrinter = "{id: p1, transport: {kind: tcp, host: h, port: 9100}, protocol: zebra}";
    const std::string two = "printers: [" + std::string(kPrinter) + ", " + std::string(kPrinter) + "]";
    EXPECT_EQ(outcome(two), "printers: duplicate printer id 'p1'");
}

// The protocol checks that need the drivers (templates, reply patterns,
// printable values) refuse the configuration too, named like the others.
TEST(ValidatePrinters, ProtocolChecksOfTheDrivers) {
    // One printer per row keeps the duplicate check out of play. In '1|2' the refused character is
    // '|', which is 0x7C; in the ack row the group opened by '(' is not closed, and the reason
    // from the regex library ends the message.
    const Row rows[] = {
        {"zebra template",
         "printers: [{id: p, transport: {kind: tcp, host: h, port: 1}, protocol: zebra, templates: {L: 'no'}}]",
         "printers: printer 'p': template 'L' must start with ^XA and end with ^XZ"},
        {"ascii ack regex", "printers: [{id: p, transport: {kind: tcp, host: h, port: 1}, protocol: ascii, ack: '('}]",
         "printers: printer 'p': ascii ack regex '(': missing ): ("},
        {"zipher counter_start",
         "printers: [{id: p, transport: {kind: tcp, host: h, port: 1}, protocol: zipher, counter_start: '1|2'}]",
         "printers: printer 'p': zipher counter_start: character 0x7C is not allowed (printable ASCII only, "
         "excluding '|')"},
        {"sato template",
         "printers: [{id: p, transport: {kind: tcp, host: h, port: 1}, protocol: sato, templates: {S: '<V>100<Z>'}}]",
         "printers: printer 'p': template 'S' must start with <A> and end with <Z>"},
        {"tsc template",
         "printers: [{id: p, transport: {kind: tcp, host: h, port: 1}, protocol: tsc, templates: {T: CLS}}]",
         "printers: printer 'p': template 'T' has no PRINT command"},
    };
    expect_rows(rows);
}

TEST(ValidateHa, StepReturnsTheSectionMessageUnchanged) {
    // No lease store is configured here either, so this also shows that the lease time is checked
    // before the store.
    EXPECT_EQ(outcome("ha: {enabled: true, lease_ttl_secs: 1}"), "ha.lease_ttl_secs must be >= 2 (got 1)");
    EXPECT_EQ(outcome("ha: {enabled: true}"),
              "ha.enabled needs a lease store: enable the `nats:` section (JetStream KV) or the `postgres:` section "
              "(advisory lock), in a build with the matching feature");
    EXPECT_EQ(outcome("ha: {enabled: true}\nnats: {enabled: true, devices: [{id: n, subject: kelmdesk.ingest.a}]}"),
              "<passes>");
}

}  // namespace
}  // namespace kelm::config
