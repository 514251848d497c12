/*
 * Turns example documents into typed values and back into JSON. Reading is driven by tables: the
 * from_value and deserialize_json functions hand over to the core readers, with the EnumInfo and
 * RecordInfo specialisations in the header naming the words and keys. Writing is done by hand: the
 * _to_json functions build one value, and the serialize functions put such a value under its fixed
 * key in the caller's object. No state is kept between calls.
 */
#include "examples/example.hpp"

#include <algorithm>

namespace kelm::examples {

using nlohmann::json;

namespace {

// Linear search of the enum's word table, so RunMode::dry_run gives "dry-run". A value that is not
// in the table gives an empty view, not an error, so a new enumerator needs its word in EnumInfo
// too.
template <class E>
std::string_view word_of(E value) {
    for (const auto& w : core::EnumInfo<E>::words)
        if (w.value == value) return w.text;
    return {};
}

}  // namespace

std::string_view as_str(Audience audience) { return word_of(audience); }
std::string_view as_str(RunMode mode) { return word_of(mode); }
std::string_view as_str(InputKind kind) { return word_of(kind); }

// A new member needs an entry in its RecordInfo field list to be read, and a line of its own in
// the writers below to be written; neither follows from the other.
Result<std::vector<Input>> Input::from_value(const json& value) {
    return core::read_json_value<std::vector<Input>>(value);
}
Result<std::vector<Input>> Input::deserialize_json(std::string_view text) {
    return core::read_json_text<std::vector<Input>>(text);
}
Result<Runs> Runs::from_value(const json& value) { return core::read_json_value<Runs>(value); }
Result<Runs> Runs::deserialize_json(std::string_view text) { return core::read_json_text<Runs>(text); }
Result<Needs> Needs::from_value(const json& value) { return core::read_json_value<Needs>(value); }
Result<Needs> Needs::deserialize_json(std::string_view text) { return core::read_json_text<Needs>(text); }
Result<MockSpec> MockSpec::from_value(const json& value) { return core::read_json_value<MockSpec>(value); }
Result<MockSpec> MockSpec::deserialize_json(std::string_view text) { return core::read_json_text<MockSpec>(text); }
Result<Try> Try::from_value(const json& value) { return core::read_json_value<Try>(value); }
Result<Try> Try::deserialize_json(std::string_view text) { return core::read_json_text<Try>(text); }
Result<Example> Example::from_value(const json& value) { return core::read_json_value<Example>(value); }
Result<Example> Example::deserialize_json(std::string_view text) { return core::read_json_text<Example>(text); }

Result<Audience> audience_from_value(const json& value) { return core::read_json_value<Audience>(value); }
Result<RunMode> run_mode_from_value(const json& value) { return core::read_json_value<RunMode>(value); }
Result<InputKind> input_kind_from_value(const json& value) { return core::read_json_value<InputKind>(value); }
Result<Audience> audience_from_json(std::string_view text) { return core::read_json_text<Audience>(text); }
Result<RunMode> run_mode_from_json(std::string_view text) { return core::read_json_text<RunMode>(text); }
Result<InputKind> input_kind_from_json(std::string_view text) { return core::read_json_text<InputKind>(text); }

json example_scope_to_json(Audience audience) { return json(std::string(as_str(audience))); }

json example_note_to_json(const Runs& runs) {
    return json{{"mode", std::string(as_str(runs.mode))}, {"note", runs.note}};
}

json example_spec_to_json(const Needs& needs) {
    return json{{"sources", needs.sources}, {"config", needs.config}, {"env", needs.env}, {"mocks", needs.mocks}};
}

json example_try_to_json(const Try& t) { return json{{"node", t.node}, {"record", t.record}}; }

json input_to_json(const Input& input) {
    json out{{"key", input.key},
             {"label", input.label},
             {"kind", std::string(as_str(input.kind))},
             {"default", input.default_value},
             {"optional", input.optional},
             {"real_only", input.real_only}};
    // Absent help or pattern leaves the key out, so a reader must test for the key and not for
    // null.
    if (input.help) out["help"] = *input.help;
    if (input.pattern) out["pattern"] = *input.pattern;
    if (!input.enables.empty()) out["enables"] = input.enables;
    return out;
}

void serialize_inputs_field(json& object, const std::vector<Input>& inputs) {
    // Starting from an array and not from a default json makes an example without inputs give []
    // instead of null.
    json list = json::array();
    for (const auto& input : inputs) list.push_back(input_to_json(input));
    object["inputs"] = std::move(list);
}

void serialize_needs_field(json& object, const Needs& needs) { object["needs"] = example_spec_to_json(needs); }

// Always sets the key, replacing an earlier value; a caller that wants it left out must not call
// this.
void serialize_try_field(json& object, const std::optional<Try>& t) {
    object["try"] = t ? example_try_to_json(*t) : json(nullptr);
}

void serialize_mock_field(json& object, const std::optional<MockSpec>& mock) {
    if (!mock) {
        object["mock"] = nullptr;
        return;
    }
    // Begins as an object so that a mock without services is written as {} and not null.
    json services = json::object();
    for (const auto& [name, definition] : mock->services) services[name] = definition;
    object["mock"] = json{{"nodes", mock->nodes}, {"service", mock->service}, {"services", std::move(services)}};
}

// A flow that is null, or has no nodes array, gives an empty list and no error; malformed nodes
// are passed over one by one. Node types "comment", "a", "b", "a" give "a", "b".
std::vector<std::string> example_node_types(const Example& example) {
    std::vector<std::string> types;
    if (!example.flow.is_object()) return types;
    const auto nodes = example.flow.find("nodes");
    if (nodes == example.flow.end() || !nodes->is_array()) return types;
    for (const auto& node : *nodes) {
        if (!node.is_object()) continue;
        const auto type = node.find("type");
        if (type == node.end() || !type->is_string()) continue;
        // get_ref throws on a value that is not a string, so the check above has to come first.
        // The reference avoids a copy until the text is known to be new.
        const auto& text = type->get_ref<const std::string&>();
        if (text == "comment" || std::find(types.begin(), types.end(), text) != types.end()) continue;
        types.push_back(text);
    }
    return types;
}

}  // namespace kelm::examples
