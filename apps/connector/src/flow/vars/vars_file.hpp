// The file `vars.json` in the data directory: the instance variables that
// administrators set through the API or by hand. Written in one form, read
// leniently (a flat object of names is accepted too).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::release::vars {

// Name to value, in byte order of the names.
using VarMap = std::map<std::string, std::string>;

// {"vars": {name: value, ...}} indented by two spaces, no final line break.
std::string vars_file_text(const VarMap& vars);

// The variables of the file's text. A root that is not an object holds none;
// a "vars" member that is an object holds them, else the root's own members
// do. Numbers and booleans become their text. One bad entry refuses the
// whole text: "vars.json: 'NAME' must be a string, got <json>", "vars.json:
// 'NAME' is not a valid variable name", "vars.json: 'NAME': <value rule>";
// text that is not JSON: "<path> is not valid JSON: <reader's message>".
Result<VarMap> parse_vars_file(std::string_view text, const std::filesystem::path& path);

// One member of a variables file as the variable's text, its name and value
// checked: strings as they are, numbers and booleans as their JSON text.
// Every message starts with `where` and ": ".
Result<std::string> read_var_entry(std::string_view where, const std::string& name, const nlohmann::json& value);

// Reads and parses the file; a file that cannot be read gives the system's
// reason.
Result<VarMap> read_vars_file(const std::filesystem::path& path);

}  // namespace kelm::release::vars
