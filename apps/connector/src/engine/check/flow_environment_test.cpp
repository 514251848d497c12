// Warnings about what a flow needs from this connector.
#include "engine/check/flow_environment.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::check {
namespace {

using model::FlowWarning;
using Warnings = std::vector<FlowWarning>;

// Lists the sinks a test wants open. The names here are full ones such as `clickhouse` and
// `postgres`, while the documents below may say `ch` or ` PG ` for the same kinds.
sinks::SinkKinds open_sinks(const std::vector<std::string>& names) {
    return sinks::sink_kind_flags(names);
}

model::FlowDoc env_doc(std::string_view yaml) {
    return core::test_support::yaml_value<model::FlowDoc>(yaml);
}

FlowWarning env_warning(std::string node_id, std::string message) {
    return FlowWarning::on_node(std::move(node_id), std::move(message));
}

// The sink text is quoted as the node wrote it: s3's ' PG ' keeps its spaces and capitals in the
// message, although it is matched to the `postgres` kind.
std::string not_configured(std::string_view sink) {
    return "sink '" + std::string(sink) +
           "' is not configured on this connector: records reaching this node are skipped";
}

std::string no_printer(std::string_view name) {
    return "printer '" + std::string(name) + "' is not configured on this connector: the node fails until it is added";
}

// Says "no enabled printer" because a printer that is configured but disabled does not serve its
// line; see L2 below.
std::string no_line(std::string_view line) {
    return "no enabled printer is on line '" + std::string(line) + "' yet: the node fails until one is added";
}

std::string no_table(std::string_view table) {
    return "lookup table '" + std::string(table) +
           "' does not exist yet: the node fails every record until it is created (Lookup tables)";
}

// Takes the missing columns already joined, since one warning covers all of them for a node: l1
// lacks two and expects "zone, region" in a single message.
std::string no_columns(std::string_view table, std::string_view columns) {
    return "lookup table '" + std::string(table) + "' has no column " + std::string(columns) +
           ": records fail or fall back to `on_missing` until it does";
}

// Names the event as well as the sink, but the warning is placed on the sink node. A sink that
// several events reach still gets one message, so the choice of event matters to the expected
// text.
std::string event_fed(std::string_view sink, std::string_view event) {
    return "sink '" + std::string(sink) + "' carries machine telemetry only, but event node '" + std::string(event) +
           "' feeds it: the envelope is rejected at run time. Use `storage` (event history) or `hub` (live feed), or "
           "an http node for another system";
}

struct FakePrinter {
    std::string name;
    std::string line;
    bool enabled;
};

// Answers from a plain list with exact, case-sensitive comparison, as the interface demands. Any
// trimming of names would therefore have to come from the code under test, and p9 shows that none
// is done.
class FakePrinters : public PrinterDirectory {
public:
    std::vector<FakePrinter> printers;
    // Ignores `enabled`: a disabled printer still counts as configured, so naming it raises no
    // warning.
    bool has_printer(std::string_view name) const override {
        for (const auto& p : printers) {
            if (p.name == name) return true;
        }
        return false;
    }
    bool has_enabled_printer_on_line(std::string_view line) const override {
        for (const auto& p : printers) {
            if (p.enabled && p.line == line) return true;
        }
        return false;
    }
};

// Gives the three answers the interface allows: an error, no such table, or the column names. The
// checks must keep the first two apart, because only a table known to be missing is worth a
// warning.
class FakeLookups : public LookupTables {
public:
    // `std::less<>` lets `find` take the `string_view` directly; with the default comparator the
    // lookup would need a `std::string`.
    std::map<std::string, std::vector<std::string>, std::less<>> tables;
    std::string failing;
    Result<std::optional<std::vector<std::string>>> table_columns(std::string_view table) const override {
        if (table == failing) return std::unexpected(Error("lookup store unavailable"));
        auto it = tables.find(table);
        // An empty optional means no such table, which differs from a table whose column list is
        // empty.
        if (it == tables.end()) return std::optional<std::vector<std::string>>();
        return std::optional<std::vector<std::string>>(it->second);
    }
};

TEST(FlowEnvironment, SinkKindsThatAreNotOpen) {
    // s2 is disabled and so never warned. s4 and s5 stay quiet even when nothing is open, while
    // the others are judged by their kind, whatever spelling the node uses.
    const auto doc = env_doc(R"(
nodes:
  - {id: s1, type: sink, sink: nats}
  - {id: s2, type: sink, sink: nats, disabled: true}
  - {id: s3, type: sink, sink: ' PG '}
  - {id: s4, type: sink, sink: websocket}
  - {id: s5, type: sink, sink: webhook}
  - {id: s6, type: sink, sink: sqlite}
  - {id: s7, type: sink, sink: ch}
  - {id: s8, type: sink, sink: mqtt}
)");
    EXPECT_EQ(flow_environment_warnings({}, doc, nullptr, nullptr),
              (Warnings{env_warning("s1", not_configured("nats")), env_warning("s3", not_configured(" PG ")),
                        env_warning("s6", not_configured("sqlite")), env_warning("s7", not_configured("ch")),
                        env_warning("s8", not_configured("mqtt"))}));
    // With these five open nothing is left to warn about, so each spelling in the document, ' PG
    // ', sqlite and ch included, resolves to an open kind.
    const OpenOutputs all{.sinks = open_sinks({"storage", "nats", "mqtt", "clickhouse", "postgres"})};
    EXPECT_TRUE(flow_environment_warnings(all, doc, nullptr, nullptr).empty());
    // Leaves out nats and clickhouse, so just s1 and s7 remain; `storage` covers the sqlite node
    // s6.
    const OpenOutputs some{.sinks = open_sinks({"storage", "mqtt", "postgres"})};
    EXPECT_EQ(flow_environment_warnings(some, doc, nullptr, nullptr),
              (Warnings{env_warning("s1", not_configured("nats")), env_warning("s7", not_configured("ch"))}));
}

TEST(FlowEnvironment, PrintersAndLinesOnlyWithARegistry) {
    // p1 holds `${...}` placeholders, whose text is not final, so neither field is judged. p8 has
    // a blank printer and a number for a line, and t1 is not a printer node: all three stay
    // silent. p6 is disabled itself, whereas p7 is reported even though its flow is disabled.
    const auto doc = env_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: off, name: Off, disabled: true}
nodes:
  - {id: p1, type: printer, printer: '${LABEL_PRINTER}', line: 'L${N}'}
  - {id: p2, type: printer, printer: P9}
  - {id: p3, type: printer, line: L2}
  - {id: p4, type: printer, printer: P9, line: L3}
  - {id: p5, type: printer, printer: P1, line: L1}
  - {id: p6, type: printer, printer: P9, disabled: true}
  - {id: p7, type: printer, printer: P9, flow: off}
  - {id: p8, type: printer, printer: ' ', line: 7}
  - {id: p9, type: printer, printer: ' P1'}
  - {id: t1, type: transform, printer: P9}
)");
    FakePrinters printers;
    // P2 is on L2 but disabled. That makes p3 fail on its line, while p5, which names P1 and L1,
    // passes both questions.
    printers.printers = {{"P1", "L1", true}, {"P2", "L2", false}};
    // p4 fails both questions and gets two warnings, printer before line. The vectors are compared
    // in order, so this sequence is part of the contract.
    EXPECT_EQ(flow_environment_warnings({}, doc, &printers, nullptr),
              (Warnings{env_warning("p2", no_printer("P9")), env_warning("p3", no_line("L2")),
                        env_warning("p4", no_printer("P9")), env_warning("p4", no_line("L3")),
                        env_warning("p7", no_printer("P9")), env_warning("p9", no_printer(" P1"))}));
    // A null directory means the question cannot be asked, so the same document gives no printer
    // warnings at all.
    EXPECT_TRUE(flow_environment_warnings({}, doc, nullptr, nullptr).empty());
}

TEST(FlowEnvironment, LookupTablesAndColumnsOnlyWithAStore) {
    // l9's `set` is a list and l1's `n` is a number, so neither gives a column name to check. l6
    // is disabled and l7 sits on a disabled flow; neither is reported. l8 keeps its leading space
    // and so names a different table from `outlets`.
    const auto doc = env_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: off, name: Off, disabled: true}
nodes:
  - {id: l1, type: lookup, table: outlets, set: {z: region, a: zone, m: name, n: 5}}
  - {id: l2, type: lookup, table: ghosts}
  - {id: l3, type: lookup, table: broken}
  - {id: l4, type: lookup, table: ''}
  - {id: l5, type: lookup, table: outlets, set: {x: id, y: name}}
  - {id: l6, type: lookup, table: ghosts, disabled: true}
  - {id: l7, type: lookup, table: ghosts, flow: off}
  - {id: l8, type: lookup, table: ' outlets'}
  - {id: l9, type: lookup, table: outlets, set: [region]}
)");
    FakeLookups lookups;
    lookups.tables = {{"outlets", {"id", "name"}}};
    // The store cannot tell whether this table exists, so l3 must raise no warning rather than
    // claim that the table is missing.
    lookups.failing = "broken";
    // l1's missing columns follow the order of the keys in `set`, not the order written: `a`
    // (zone) comes before `z` (region), although `z` is listed first. `name` exists and is left
    // out.
    EXPECT_EQ(flow_environment_warnings({}, doc, nullptr, &lookups),
              (Warnings{env_warning("l1", no_columns("outlets", "zone, region")), env_warning("l2", no_table("ghosts")),
                        env_warning("l8", no_table(" outlets"))}));
    EXPECT_TRUE(flow_environment_warnings({}, doc, nullptr, nullptr).empty());
}

TEST(FlowEnvironment, EventsReachingTelemetrySinks) {
    struct Case {
        const char* name;
        const char* doc;
        Warnings expected;
    };
    // In the first case both events reach sp, and ev2 wins because it is declared first, although
    // ev1's wires are listed first. In the loop case sc is expected before sm, though sm is
    // declared first. In the last, ev1 reaches sm through ev2, so sm names ev1, while sn can name
    // just ev3.
    const Case cases[] = {
        {"one warning per sink, naming the first event in document order",
         R"(
nodes:
  - {id: ev2, type: event}
  - {id: ev1, type: event}
  - {id: t, type: transform}
  - {id: sp, type: sink, sink: push}
edges:
  - {from: ev1, to: t}
  - {from: t, to: sp}
  - {from: ev2, to: sp}
)",
         {env_warning("sp", event_fed("push", "ev2"))}},
        {"storage and hub take events; unknown sinks are not judged",
         R"(
nodes:
  - {id: ev, type: event}
  - {id: st, type: sink, sink: storage}
  - {id: hb, type: sink, sink: ' HUB'}
  - {id: kf, type: sink, sink: kafka}
  - {id: list, type: sink, sink: [push]}
edges:
  - {from: ev, to: st}
  - {from: ev, to: hb}
  - {from: ev, to: kf}
  - {from: ev, to: list}
)",
         {}},
        {"only through active nodes",
         R"(
flows:
  - {id: main, name: Main}
  - {id: off, name: Off, disabled: true}
nodes:
  - {id: ev, type: event}
  - {id: gate, type: filter, disabled: true}
  - {id: sp, type: sink, sink: webhook}
  - {id: evoff, type: event, flow: off}
  - {id: sn, type: sink, sink: nats, flow: off}
  - {id: evd, type: event, disabled: true}
edges:
  - {from: ev, to: gate}
  - {from: gate, to: sp}
  - {from: evoff, to: sn}
  - {from: evd, to: sp}
)",
         {}},
        {"a loop is walked once, every sink found",
         R"(
nodes:
  - {id: ev, type: event}
  - {id: a, type: transform}
  - {id: b, type: transform}
  - {id: sm, type: sink, sink: mqtt}
  - {id: sc, type: sink, sink: clickhouse}
edges:
  - {from: ev, to: a}
  - {from: a, to: b}
  - {from: b, to: a}
  - {from: b, to: sm}
  - {from: a, to: sc}
)",
         {env_warning("sc", event_fed("clickhouse", "ev")), env_warning("sm", event_fed("mqtt", "ev"))}},
        {"an event another event feeds: its sinks name the first",
         R"(
nodes:
  - {id: ev1, type: event}
  - {id: ev2, type: event}
  - {id: ev3, type: event}
  - {id: sm, type: sink, sink: mqtt}
  - {id: sn, type: sink, sink: nats}
edges:
  - {from: ev1, to: ev2}
  - {from: ev2, to: sm}
  - {from: ev3, to: sm}
  - {from: ev3, to: sn}
)",
         {env_warning("sm", event_fed("mqtt", "ev1")), env_warning("sn", event_fed("nats", "ev3"))}},
    };
    // Opens the sinks the cases use, so that no "not configured" warning mixes with the event
    // warnings under test.
    const OpenOutputs all{.sinks = open_sinks({"storage", "nats", "mqtt", "clickhouse", "postgres"})};
    for (const auto& c : cases) {
        EXPECT_EQ(flow_environment_warnings(all, env_doc(c.doc), nullptr, nullptr), c.expected) << c.name;
    }
}

// Each node is walked once for all events: a chain of 10,000 events took
// minutes when every event walked the rest of the chain again.
TEST(FlowEnvironment, AChainOfEventsIsWalkedOnce) {
    // Walking the rest of the chain again from each event would follow 10,000 + 9,999 + ... + 1
    // wires, about 50 million, against 10,000 when nodes already seen are skipped.
    constexpr int kEvents = 10000;
    nlohmann::json nodes = nlohmann::json::array();
    nlohmann::json edges = nlohmann::json::array();
    for (int i = 0; i < kEvents; ++i) {
        nodes.push_back({{"id", "e" + std::to_string(i)}, {"type", "event"}});
        // Each event feeds the next; for i = 9999 there is no next, so the last one feeds the
        // sink.
        edges.push_back({{"from", "e" + std::to_string(i)},
                         {"to", i + 1 < kEvents ? "e" + std::to_string(i + 1) : std::string("sm")}});
    }
    nodes.push_back({{"id", "sm"}, {"type", "sink"}, {"sink", "mqtt"}});
    auto doc = model::FlowDoc::from_json_text(nlohmann::json{{"nodes", nodes}, {"edges", edges}}.dump());
    // Stops the test here if parsing failed, since `*doc` below needs a value.
    ASSERT_TRUE(doc) << doc.error().message;
    const OpenOutputs all{.sinks = open_sinks({"mqtt"})};
    // All 10,000 events reach sm, yet one warning is expected, naming e0 as the first in the
    // document.
    EXPECT_EQ(flow_environment_warnings(all, *doc, nullptr, nullptr),
              (Warnings{env_warning("sm", event_fed("mqtt", "e0"))}));
}

TEST(FlowEnvironment, SinksThenPrintersThenLookupsThenEvents) {
    // The nodes are declared as event, lookup, printer, sink, so plain document order would give a
    // different list from the grouped one expected.
    const auto doc = env_doc(R"(
nodes:
  - {id: ev, type: event}
  - {id: lk, type: lookup, table: ghosts}
  - {id: pr, type: printer, printer: P9}
  - {id: sn, type: sink, sink: nats}
edges:
  - {from: ev, to: sn}
)");
    // Both fakes stay empty, so P9 and ghosts are missing by design.
    FakePrinters printers;
    FakeLookups lookups;
    // sn appears twice, first because nats is not open and last because an event feeds it: being
    // closed does not hide the second problem.
    EXPECT_EQ(flow_environment_warnings({}, doc, &printers, &lookups),
              (Warnings{env_warning("sn", not_configured("nats")), env_warning("pr", no_printer("P9")),
                        env_warning("lk", no_table("ghosts")), env_warning("sn", event_fed("nats", "ev"))}));
}

TEST(FlowEnvironment, WebhookClientIpHeaderWithoutTrustedProxies) {
    // fwd alone qualifies. direct limits addresses without naming a header, unset has a null
    // header, which counts as not set, and erp's match is not a `webhook:` one.
    const auto doc = env_doc(R"(
nodes:
  - {id: fwd, type: source, match: "webhook:orders", webhook: {client_ip_header: X-Forwarded-For}}
  - {id: direct, type: source, match: "webhook:refunds", webhook: {allow_ips: [10.0.0.0/8]}}
  - {id: unset, type: source, match: "webhook:pay", webhook: {client_ip_header: null}}
  - {id: erp, type: source, match: "erp:*", webhook: {client_ip_header: X-Real-IP}}
)");
    // The name in the message, 'orders', is what follows `webhook:` in the node's match.
    EXPECT_EQ(flow_environment_warnings({}, doc, nullptr, nullptr),
              (Warnings{env_warning("fwd",
                                    "webhook 'orders': client_ip_header is set but auth.trusted_proxies is "
                                    "empty: every call will be refused")}));
    // One flag settles it: once some proxy is trusted the header can be believed, so the warning
    // goes.
    EXPECT_TRUE(flow_environment_warnings(OpenOutputs{.trusted_proxies = true}, doc, nullptr, nullptr).empty());
}

}  // namespace
}  // namespace kelm::pipeline::check
