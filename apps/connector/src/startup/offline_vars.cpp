/*
 * Reads a variables file strictly, stopping at the first problem, so a caller gets either the
 * complete map or one error.
 */
#include "startup/offline_vars.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/text_file.hpp"

namespace kelm::startup {

Result<release::vars::VarMap> read_vars_file(const std::filesystem::path& path) {
    const std::string where = path.string();
    auto text = core::read_utf8_file(where);
    if (!text) return fail(fmt::format("{}: {}", where, text.error().chain()));
    auto root = core::parse_json_text(*text);
    if (!root) return fail(fmt::format("{}: {}", where, root.error().message));
    if (!root->is_object()) return fail(fmt::format("{}: expected a JSON object", where));
    const auto nested = root->find("vars");
    // `{"vars":{"A":"x"}}` yields A, and any members beside `vars` are ignored. In `{"vars":"x"}`
    // the member is no object, so the root is read and `vars` is itself a variable.
    const nlohmann::json& members = nested != root->end() && nested->is_object() ? *nested : *root;
    release::vars::VarMap vars;
    for (const auto& [name, value] : members.items()) {
        auto entry = release::vars::read_var_entry(where, name, value);
        if (!entry) return fail(std::move(entry.error()));
        vars.emplace(name, std::move(*entry));
    }
    return vars;
}

}  // namespace kelm::startup
