// One example document of the gallery: the words on its card, how it runs,
// what it needs, the questions it asks, what it ships (mock services, lookup
// tables, an app), a sample record and the flow with `{{KEY}}` placeholders.
// Read from JSON text (document order, messages with line and column) or
// from a parsed value (members in byte order); written back as JSON values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::examples {

enum class Audience : std::uint8_t { plant, business, both };
enum class RunMode : std::uint8_t { ready, dry_run, setup };
enum class InputKind : std::uint8_t { text, number, secret, printer };

std::string_view as_str(Audience audience);
std::string_view as_str(RunMode mode);
std::string_view as_str(InputKind kind);

// One question of an example.
struct Input {
    std::string key;
    std::string label;
    InputKind kind = InputKind::text;
    std::string default_value;
    std::optional<std::string> help;
    std::optional<std::string> pattern;
    bool optional = false;
    bool real_only = false;
    std::vector<std::string> enables;
    bool operator==(const Input&) const = default;

    // An `inputs` array, in document order.
    static Result<std::vector<Input>> from_value(const nlohmann::json& value);
    static Result<std::vector<Input>> deserialize_json(std::string_view text);
};

struct Runs {
    RunMode mode = RunMode::ready;
    std::string note;
    bool operator==(const Runs&) const = default;

    static Result<Runs> from_value(const nlohmann::json& value);
    static Result<Runs> deserialize_json(std::string_view text);
};

struct Needs {
    std::vector<std::string> sources;
    std::string config;
    std::vector<std::string> env;
    std::vector<std::string> mocks;
    bool operator==(const Needs&) const = default;

    static Result<Needs> from_value(const nlohmann::json& value);
    static Result<Needs> deserialize_json(std::string_view text);
};

struct MockSpec {
    std::vector<std::string> nodes;
    std::string service;
    std::map<std::string, nlohmann::json> services;
    bool operator==(const MockSpec&) const = default;

    static Result<MockSpec> from_value(const nlohmann::json& value);
    static Result<MockSpec> deserialize_json(std::string_view text);
};

struct Try {
    std::string node;
    nlohmann::json record;
    bool operator==(const Try&) const = default;

    static Result<Try> from_value(const nlohmann::json& value);
    static Result<Try> deserialize_json(std::string_view text);
};

struct Example {
    std::string id;
    std::string title;
    Audience audience = Audience::plant;
    std::string purpose;
    std::string description;
    Runs runs;
    Needs needs;
    std::vector<Input> inputs;
    std::optional<MockSpec> mock;
    std::optional<std::map<std::string, nlohmann::json>> lookups;
    std::optional<nlohmann::json> app;
    std::optional<Try> try_;
    // May hold null: a present `flow` of null is kept as it is.
    nlohmann::json flow;
    bool operator==(const Example&) const = default;

    static Result<Example> from_value(const nlohmann::json& value);
    // Only white space may follow the document.
    static Result<Example> deserialize_json(std::string_view text);
};

// The word sets' words, for readers of single words.
Result<Audience> audience_from_value(const nlohmann::json& value);
Result<RunMode> run_mode_from_value(const nlohmann::json& value);
Result<InputKind> input_kind_from_value(const nlohmann::json& value);
Result<Audience> audience_from_json(std::string_view text);
Result<RunMode> run_mode_from_json(std::string_view text);
Result<InputKind> input_kind_from_json(std::string_view text);

// The written forms. Objects built here hold their members in byte order.
nlohmann::json example_scope_to_json(Audience audience);
nlohmann::json example_note_to_json(const Runs& runs);
// All four members, empty ones included.
nlohmann::json example_spec_to_json(const Needs& needs);
nlohmann::json example_try_to_json(const Try& t);
nlohmann::json input_to_json(const Input& input);
// `inputs`: `key`, `label`, `kind`, `default`, `optional`, `real_only`
// always; `help` and `pattern` when present; `enables` when not empty.
void serialize_inputs_field(nlohmann::json& object, const std::vector<Input>& inputs);
void serialize_needs_field(nlohmann::json& object, const Needs& needs);
// Null when there is none.
void serialize_try_field(nlohmann::json& object, const std::optional<Try>& t);
// Null when there is none; `services` always written.
void serialize_mock_field(nlohmann::json& object, const std::optional<MockSpec>& mock);

// The distinct `type` texts of the flow's `nodes`, in order of first
// appearance, "comment" left out.
std::vector<std::string> example_node_types(const Example& example);

}  // namespace kelm::examples

namespace kelm::core {

template <>
struct EnumInfo<examples::Audience> {
    static constexpr std::string_view name = "Audience";
    static constexpr std::array words = {word(examples::Audience::plant, "plant"),
                                         word(examples::Audience::business, "business"),
                                         word(examples::Audience::both, "both")};
};

template <>
struct EnumInfo<examples::RunMode> {
    static constexpr std::string_view name = "RunMode";
    static constexpr std::array words = {word(examples::RunMode::ready, "ready"),
                                         word(examples::RunMode::dry_run, "dry-run"),
                                         word(examples::RunMode::setup, "setup")};
};

template <>
struct EnumInfo<examples::InputKind> {
    static constexpr std::string_view name = "InputKind";
    static constexpr std::array words = {
        word(examples::InputKind::text, "text"), word(examples::InputKind::number, "number"),
        word(examples::InputKind::secret, "secret"), word(examples::InputKind::printer, "printer")};
};

template <>
struct RecordInfo<examples::Input> {
    using C = examples::Input;
    static constexpr std::string_view name = "Input";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("key", &C::key).required(),
        field("label", &C::label).required(),
        field("kind", &C::kind).required(),
        field("default", &C::default_value).required(),
        field("help", &C::help),
        field("pattern", &C::pattern),
        field("optional", &C::optional),
        field("real_only", &C::real_only),
        field("enables", &C::enables).skip_empty(),
    };
};

template <>
struct RecordInfo<examples::Runs> {
    using C = examples::Runs;
    static constexpr std::string_view name = "Runs";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields =
        FieldList{field("mode", &C::mode).required(), field("note", &C::note).required()};
};

template <>
struct RecordInfo<examples::Needs> {
    using C = examples::Needs;
    static constexpr std::string_view name = "Needs";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{field("sources", &C::sources), field("config", &C::config),
                                                 field("env", &C::env), field("mocks", &C::mocks)};
};

template <>
struct RecordInfo<examples::MockSpec> {
    using C = examples::MockSpec;
    static constexpr std::string_view name = "MockSpec";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{field("nodes", &C::nodes).required(),
                                                 field("service", &C::service).required(),
                                                 field("services", &C::services)};
};

template <>
struct RecordInfo<examples::Try> {
    using C = examples::Try;
    static constexpr std::string_view name = "Try";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields =
        FieldList{field("node", &C::node).required(), field("record", &C::record).required()};
};

template <>
struct RecordInfo<examples::Example> {
    using C = examples::Example;
    static constexpr std::string_view name = "Example";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("id", &C::id).required(),
        field("title", &C::title).required(),
        field("audience", &C::audience).required(),
        field("purpose", &C::purpose).required(),
        field("description", &C::description).required(),
        field("runs", &C::runs).required(),
        field("needs", &C::needs),
        field("inputs", &C::inputs),
        field("mock", &C::mock),
        field("lookups", &C::lookups),
        field("app", &C::app),
        field("try", &C::try_),
        field("flow", &C::flow).required(),
    };
};

}  // namespace kelm::core
