// The flow tests of a repository layout: the case files of its `tests/`
// directory, how each file splits into named cases, and the case records
// (the source to start from, the input, lookup rows to seed, what the run
// must show). Loading only reads files; nothing here runs a flow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "release/lookup_forms.hpp"

namespace kelm::pipeline::flow_test {

// One sink effect a run must (or, with `count` 0, must not) have recorded.
struct EffectExpect {
    std::optional<std::string> node_id;
    std::optional<std::string> sink;
    // A subset the effect's `record` must hold; null is absent.
    std::optional<nlohmann::json> record;
    // Exactly this many matching effects; absent: at least one.
    std::optional<std::uint64_t> count;
};

struct Expected {
    // Node id to the status every run of that node must have.
    std::map<std::string, std::string> nodes;
    // Node id to a subset of one record that node delivered or emitted.
    std::map<std::string, nlohmann::json> output;
    std::vector<EffectExpect> sink_effects;
    std::optional<bool> failed;
};

struct Case {
    std::optional<std::string> name;
    // Id or `match` key of the enabled source node the run starts from.
    std::string source;
    // Absent or null: the run brings no record.
    std::optional<nlohmann::json> input;
    // Rows seeded for this case only; a row refuses members besides `key`
    // and `values`.
    std::map<std::string, std::vector<release::form_detail::CaseRow>> lookups;
    Expected expected;
};

// One item of a load: a case, or why it could not be read. A failing item
// still counts as a case.
struct LoadedCase {
    // "tests/<file name>".
    std::string file;
    std::string name;
    std::variant<Case, std::string> item;

    const Case* loaded() const { return std::get_if<Case>(&item); }
    const std::string* failure() const { return std::get_if<std::string>(&item); }
};

// Regular files (links followed) directly in `dir` named "<stem>.json",
// `vars.json` left out, in byte order of their names.
std::vector<std::filesystem::path> test_case_files(const std::filesystem::path& dir, std::error_code& ec);

// Every case of every case file of `dir`, in file order and, within a file,
// in document order. Fails only when `dir` cannot be listed.
Result<std::vector<LoadedCase>> load_test_cases(const std::filesystem::path& dir);

}  // namespace kelm::pipeline::flow_test

namespace kelm::core {

template <>
struct RecordInfo<pipeline::flow_test::EffectExpect> {
    using C = pipeline::flow_test::EffectExpect;
    static constexpr std::string_view name = "EffectExpect";
    static constexpr bool array_form = true;
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{field("node_id", &C::node_id), field("sink", &C::sink),
                                                 field("record", &C::record), field("count", &C::count)};
};

template <>
struct RecordInfo<pipeline::flow_test::Expected> {
    using C = pipeline::flow_test::Expected;
    static constexpr std::string_view name = "Expected";
    static constexpr bool array_form = true;
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{field("nodes", &C::nodes), field("output", &C::output),
                                                 field("sink_effects", &C::sink_effects), field("failed", &C::failed)};
};

template <>
struct RecordInfo<pipeline::flow_test::Case> {
    using C = pipeline::flow_test::Case;
    static constexpr std::string_view name = "Case";
    static constexpr bool array_form = true;
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static inline const auto fields =
        FieldList{field("name", &C::name), field("source", &C::source).required(), field("input", &C::input),
                   field("lookups", &C::lookups), field("expected", &C::expected)};
};

}  // namespace kelm::core
