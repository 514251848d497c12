// Small records declared the way the service declares its own, shared by the
// typed-record tests: a machine-style strict record family, configuration
// style records, a document with kept members and choices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::core::test_support {

enum class RunState : std::uint8_t { running, idle, alarm };
enum class Policy : std::uint8_t { evict_oldest, block };
// Case-folded word, as some enumerations compare.
enum class Level : std::uint8_t { low, high };

// That `id` must not be empty is enforced by the reader in RecordInfo<Ref>, not by this type; code
// that builds a Ref directly can leave it empty.
struct Ref {
    std::string id;
    std::optional<std::string> name;
    bool operator==(const Ref&) const = default;
};

// The input spells the first two members `alarmCode` and `alarmMessage`; the C++ names are not
// accepted as keys.
struct Status {
    std::optional<std::string> alarm_code;
    std::optional<std::string> alarm_message;
    // `state` is required, so a successful read replaces this value; it matters just for a
    // default-constructed Status.
    RunState state = RunState::running;
    bool operator==(const Status&) const = default;
};

// The optional load precedes the required speed, so the array [5] fills load and then fails for
// want of speed, with length 1.
struct Spindle {
    std::optional<double> load;
    double speed = 0.0;
    bool operator==(const Spindle&) const = default;
};

// A record of one field: its length phrase is singular.
struct Label {
    std::string text;
    bool operator==(const Label&) const = default;
};

// The two containers and `spindle` may be left out. Null is accepted for the optional `spindle`
// but refused for the containers, because RecordInfo<Sample> sets no configuration null policy.
struct Sample {
    std::vector<Spindle> axes;
    Ref machine;
    std::map<std::string, RunState> states;
    std::optional<Spindle> spindle;
    std::string source;
    Status status;
    bool operator==(const Sample&) const = default;
};

struct Queue {
    bool enabled = false;
    // Used when the key is absent, as is the initializer of on_full. `enabled` differs: it is
    // required, so its false is not a fallback for input.
    std::uint64_t max_quota_mb = 500;
    Policy on_full = Policy::evict_oldest;
    bool operator==(const Queue&) const = default;
};

struct Mcp {
    // Being true, this tells a default record from a zeroed one: a null or absent `mcp` must give
    // enabled true.
    bool enabled = true;
    bool read_only = false;
    bool operator==(const Mcp&) const = default;
};

struct Connector {
    std::string name;
    // Filled from the key `health_check_port` or its alias `port`, not from a key of the member's
    // name alone.
    std::uint16_t port = 0;
    std::string bind_addr = "127.0.0.1";
    std::vector<std::string> origins;
    std::map<std::string, std::string> headers;
    // Null means no queue at all, while an empty map is a queue without its required `enabled` and
    // fails.
    std::optional<Queue> queue;
    Mcp mcp;
    std::optional<std::string> token;
    std::optional<Level> level;
    bool operator==(const Connector&) const = default;
};

// The members share their names with the width phrases, so a message repeats the word: "u16:
// invalid value: integer `65536`, expected u16". No equality is declared; the tests compare single
// members.
struct Widths {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int8_t i8 = 0;
    std::int16_t i16 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    double f64 = 0.0;
};

struct Edge {
    std::string id;
    std::string from;
    std::string from_port = "out";
    std::string to;
    // Undeclared members by name. The map sorts its keys, so their order in the document is not
    // kept.
    std::map<std::string, nlohmann::json> extra;
    bool operator==(const Edge&) const = default;
};

struct Node {
    std::string id;
    std::string type;
    std::map<std::string, nlohmann::json> extra;
    bool operator==(const Node&) const = default;
};

struct Doc {
    std::vector<Node> flows;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::map<std::string, nlohmann::json> extra;
};

// Its one member gives nested errors the first path step `flow`.
struct Body {
    Doc flow;
};

// Serves as an alternative of Transport, Link, Target and OwnLink, so a change to its fields or
// their order affects the cases of all four.
struct Tcp {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Tcp&) const = default;
};

struct Serial {
    std::string device;
    std::uint32_t baud = 9600;
    bool operator==(const Serial&) const = default;
};

using Transport = std::variant<Tcp, Serial>;

// The transport is not nested in the input: its tag and fields stand beside `name` in one map. A
// default Printer holds a Tcp, the variant's first alternative.
struct Printer {
    std::string name;
    Transport transport;
};

// Untagged: a full endpoint record or a bare address.
using Target = std::variant<Tcp, std::string>;
// A choice that also takes its tag as a position and its array form (the tag
// first); the alternatives in another order make it a type of its own.
using Link = std::variant<Serial, Tcp>;
struct Radio {
    std::string band;
    bool operator==(const Radio&) const = default;
};
// Alternatives that are records in their own right.
using OwnLink = std::variant<Tcp, Radio>;

struct Strict {
    std::string only;
};
struct Empty {};

}  // namespace kelm::core::test_support

namespace kelm::core {

using namespace kelm::core::test_support;

// Without a parse function of its own the word has to match the table exactly, including case.
template <>
struct EnumInfo<RunState> {
    static constexpr std::string_view name = "RunState";
    // The table's order is also the order of the list in "expected one of `running`, `idle`,
    // `alarm`".
    static constexpr std::array words = {word(RunState::running, "running"), word(RunState::idle, "idle"),
                                         word(RunState::alarm, "alarm")};
};

template <>
struct EnumInfo<Policy> {
    static constexpr std::string_view name = "OverflowPolicy";
    static constexpr std::array words = {word(Policy::evict_oldest, "evict_oldest"), word(Policy::block, "block")};
};

template <>
struct EnumInfo<Level> {
    static constexpr std::string_view name = "Level";
    static constexpr std::array words = {word(Level::low, "low"), word(Level::high, "high")};
    // Takes the place of the exact comparison with the table: `HiGh` becomes "high" and gives
    // Level::high. For `medium` it returns nullopt, which surfaces as an unknown variant, with the
    // expected words listed from the table above.
    static std::optional<Level> parse(std::string_view w) {
        std::string lower(w);
        // std::tolower is undefined for negative values other than EOF, and a plain char can be
        // negative for bytes outside ASCII, hence the cast to unsigned char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "low") return Level::low;
        if (lower == "high") return Level::high;
        return std::nullopt;
    }
};

template <>
struct RecordInfo<Ref> {
    // Messages use this name and not the C++ type's: a wrong type reads "expected struct
    // MachineRef".
    static constexpr std::string_view name = "MachineRef";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // The order of the list sets the array positions, id 0 and name 1. required() deals with an
    // absent `id`, while the attached reader deals with one that is present but empty.
    static inline const auto fields =
        FieldList{field("id", &Ref::id).required().reader(read_non_empty_string), field("name", &Ref::name)};
};

template <>
struct RecordInfo<Status> {
    static constexpr std::string_view name = "TelemetryStatus";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // Moving `state` to the front would make [] report length 0 instead of 2 and would misread
    // arrays written in the present order.
    static inline const auto fields =
        FieldList{field("alarmCode", &Status::alarm_code), field("alarmMessage", &Status::alarm_message),
                   field("state", &Status::state).required()};
};

template <>
struct RecordInfo<Spindle> {
    static constexpr std::string_view name = "TelemetrySpindle";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    static inline const auto fields =
        FieldList{field("load", &Spindle::load), field("speed", &Spindle::speed).required()};
};

// Sets no unknown-key policy, so unlike Ref and Status it does not refuse undeclared keys.
template <>
struct RecordInfo<Label> {
    static constexpr std::string_view name = "Label";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("text", &Label::text).required()};
};

template <>
struct RecordInfo<Sample> {
    static constexpr std::string_view name = "Telemetry";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // The order decides which missing field is named first: `machine` comes before `source` and
    // `status` whatever the order in the input.
    static inline const auto fields =
        FieldList{field("axes", &Sample::axes).skip_empty(),     field("machine", &Sample::machine).required(),
                   field("states", &Sample::states).skip_empty(), field("spindle", &Sample::spindle),
                   field("source", &Sample::source).required(),   field("status", &Sample::status).required()};
};

template <>
struct RecordInfo<Queue> {
    static constexpr std::string_view name = "PushQueueConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("enabled", &Queue::enabled).required(), field("max_quota_mb", &Queue::max_quota_mb),
                   field("on_full", &Queue::on_full)};
};

template <>
struct RecordInfo<Mcp> {
    static constexpr std::string_view name = "McpConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("enabled", &Mcp::enabled), field("read_only", &Mcp::read_only)};
};

template <>
struct RecordInfo<Connector> {
    static constexpr std::string_view name = "ConnectorConfig";
    // Lets null stand for the empty or default value of the containers and of `mcp`, and for the
    // whole record. Plain scalars such as `name` still refuse it.
    static constexpr auto null_policy = NullPolicy::config;
    // No field is required, which is why a null record can read as Connector{}. The first spelling
    // of the aliased field is the one that messages show.
    static inline const auto fields = FieldList{
        field("name", &Connector::name),
        field("health_check_port", &Connector::port).alias("port"),
        field("bind_addr", &Connector::bind_addr),
        field("cors_origins", &Connector::origins),
        field("push_headers", &Connector::headers),
        field("push_queue", &Connector::queue),
        field("mcp", &Connector::mcp),
        field("api_token", &Connector::token).write_null(),
        field("level", &Connector::level),
    };
};

template <>
struct RecordInfo<Widths> {
    static constexpr std::string_view name = "Widths";
    static inline const auto fields =
        FieldList{field("u8", &Widths::u8),   field("u16", &Widths::u16), field("u32", &Widths::u32),
                   field("u64", &Widths::u64), field("i8", &Widths::i8),   field("i16", &Widths::i16),
                   field("i32", &Widths::i32), field("i64", &Widths::i64), field("f64", &Widths::f64)};
};

template <>
struct RecordInfo<Edge> {
    static constexpr std::string_view name = "FlowEdge";
    // Points to the member that receives undeclared keys; with it they are stored, neither dropped
    // nor refused.
    static constexpr auto extra = &Edge::extra;
    // `id` may be absent here and then stays empty, while Node requires its own.
    static inline const auto fields =
        FieldList{field("id", &Edge::id), field("from", &Edge::from).required(), field("from_port", &Edge::from_port),
                   field("to", &Edge::to).required()};
};

template <>
struct RecordInfo<Node> {
    static constexpr std::string_view name = "FlowNode";
    static constexpr auto extra = &Node::extra;
    static inline const auto fields =
        FieldList{field("id", &Node::id).required(), field("type", &Node::type).required()};
};

template <>
struct RecordInfo<Doc> {
    static constexpr std::string_view name = "FlowDoc";
    static constexpr auto extra = &Doc::extra;
    // None of the lists is required, so a document giving just `nodes` is complete.
    static inline const auto fields =
        FieldList{field("flows", &Doc::flows).skip_empty(), field("nodes", &Doc::nodes), field("edges", &Doc::edges)};
};

template <>
struct RecordInfo<Body> {
    static constexpr std::string_view name = "Body";
    static inline const auto fields = FieldList{field("flow", &Body::flow).required()};
};

template <>
struct RecordInfo<Tcp> {
    static constexpr std::string_view name = "Tcp";
    // Also holds when Tcp is read as an alternative of a choice: `tls` beside the tag is refused,
    // while the tag itself does not count as unknown.
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields =
        FieldList{field("host", &Tcp::host).required(), field("port", &Tcp::port).required()};
};

template <>
struct RecordInfo<Serial> {
    static constexpr std::string_view name = "Serial";
    // Without a policy of refusal, undeclared keys beside `device` are passed over, unlike in Tcp.
    // An absent baud keeps 9600.
    static inline const auto fields =
        FieldList{field("device", &Serial::device).required(), field("baud", &Serial::baud)};
};

template <>
struct ChoiceInfo<Transport> {
    static constexpr std::string_view name = "TransportConfig";
    static constexpr std::string_view tag = "type";
    // Listed in the same order as the variant's types. The order also shows in the message
    // "expected `tcp` or `serial`".
    static inline const auto alternatives = std::tuple{alternative<Tcp>("tcp"), alternative<Serial>("serial")};
};

template <>
struct ChoiceInfo<OwnLink> {
    static constexpr std::string_view name = "OwnLink";
    static constexpr std::string_view tag = "type";
    static constexpr bool array_form = true;
    // Makes a short array name the alternative as a record, "struct Tcp"; Link, which leaves this
    // out, says "struct variant Link::Tcp".
    static constexpr bool newtype_records = true;
    static inline const auto alternatives = std::tuple{alternative<Tcp>("tcp"), alternative<Radio>("radio")};
};

template <>
struct RecordInfo<Radio> {
    static constexpr std::string_view name = "Radio";
    static inline const auto fields = FieldList{field("band", &Radio::band).required()};
};

template <>
struct ChoiceInfo<Link> {
    static constexpr std::string_view name = "Link";
    static constexpr std::string_view tag = "type";
    // With this set, the order of the alternatives is part of the input format: 0 means serial and
    // 1 means tcp, so swapping them would change what existing numbers select.
    static constexpr bool tag_by_position = true;
    static constexpr bool array_form = true;
    static inline const auto alternatives = std::tuple{alternative<Serial>("serial"), alternative<Tcp>("tcp")};
};

template <>
struct ChoiceInfo<Target> {
    static constexpr std::string_view name = "Target";
    // There is no tag, so the alternatives carry no words and are told apart by trying them in
    // this order, the record before the string.
    static inline const auto alternatives = std::tuple{alternative<Tcp>(), alternative<std::string>()};
};

template <>
struct RecordInfo<Printer> {
    static constexpr std::string_view name = "PrinterConfig";
    // Entries that the field list does not claim go to this member's reader. Whether a stray key
    // is an error then depends on the alternative chosen: Tcp refuses it, Serial does not.
    static constexpr auto hand_on = &Printer::transport;
    static inline const auto fields = FieldList{field("name", &Printer::name).required()};
};

template <>
struct RecordInfo<Strict> {
    static constexpr std::string_view name = "Strict";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    // `only` is not required, so {"other":1} fails for its unknown key and not for a missing
    // field.
    static inline const auto fields = FieldList{field("only", &Strict::only)};
};

template <>
struct RecordInfo<Empty> {
    static constexpr std::string_view name = "Empty";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    // An empty list is a valid declaration; together with the refusal above it leads to the phrase
    // "there are no fields".
    static inline const auto fields = FieldList{};
};

}  // namespace kelm::core
