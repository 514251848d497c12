/*
 * Converts between the variables file and a map of names to text. Reading goes from bytes to JSON,
 * then picks the object that holds the members and checks each through read_var_entry; the first
 * failure ends it, so a caller never gets part of a file. Writing uses the nested form alone, with
 * each value as a JSON string, so a number read from a file is a string once it is written back.
 */
#include "flow/vars/vars_file.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text_file.hpp"
#include "flow/model/id_rule.hpp"
#include "flow/vars/var_value.hpp"

namespace kelm::release::vars {

// The checks run in a fixed order: kind of value, name, then content. An entry with a bad name and
// a null value is therefore reported for the null.
Result<std::string> read_var_entry(std::string_view where, const std::string& name, const nlohmann::json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number()) {
        text = core::to_json_text(value);
    } else if (value.is_boolean()) {
        text = value.get<bool>() ? "true" : "false";
    } else {
        return fail(fmt::format("{}: '{}' must be a string, got {}", where, name, core::to_json_text(value)));
    }
    if (!pipeline::model::is_valid_id(name)) return fail(fmt::format("{}: '{}' is not a valid variable name", where, name));
    // The rule is applied to the converted text, so numbers and booleans pass through the same
    // check as strings.
    if (auto checked = check_var_value(text); !checked)
        return fail(fmt::format("{}: '{}': {}", where, name, checked.error().message));
    return text;
}

std::string vars_file_text(const VarMap& vars) {
    std::string out;
    core::JsonWriter w(out, 2);
    w.begin_object();
    w.key("vars");
    w.begin_object();
    for (const auto& [name, value] : vars) {
        w.key(name);
        w.string(value);
    }
    w.end_object();
    w.end_object();
    return out;
}

Result<VarMap> parse_vars_file(std::string_view text, const std::filesystem::path& path) {
    auto root = core::parse_json_text(text);
    if (!root) return fail(fmt::format("{} is not valid JSON: {}", path.string(), root.error().message));
    VarMap vars;
    // Valid JSON of another kind, such as [1,2] or null, is a success with no variables, not an
    // error.
    if (!root->is_object()) return vars;
    const auto nested = root->find("vars");
    // Once "vars" is an object, its siblings are ignored. If it is anything else, it is read as an
    // ordinary variable: {"vars":"v","A":"a"} gives two.
    const nlohmann::json& members = nested != root->end() && nested->is_object() ? *nested : *root;
    for (const auto& [name, value] : members.items()) {
        // Entry messages name the file by this fixed word; the full path appears only when the
        // text is not JSON.
        auto text_value = read_var_entry("vars.json", name, value);
        if (!text_value) return fail(std::move(text_value.error()));
        vars.emplace(name, std::move(*text_value));
    }
    return vars;
}

Result<VarMap> read_vars_file(const std::filesystem::path& path) {
    auto text = core::read_file_bytes(path.string());
    if (!text) return fail(std::move(text.error()));
    return parse_vars_file(*text, path);
}

}  // namespace kelm::release::vars
