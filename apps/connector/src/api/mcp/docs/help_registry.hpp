// The help catalogue: one entry per source kind, node type, sink, printer
// target and printer protocol, read once from the compiled-in registry.json
// (the file the dashboard's help cards read too).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::api::mcp::docs {

// Where the manual says more: a page and, optionally, a heading's anchor.
struct HelpDoc {
    std::string page;
    std::optional<std::string> anchor;
};

struct HelpEntry {
    std::string id;
    std::string kind;
    std::string title;
    std::string summary;
    std::vector<std::string> body;  // markdown, one element per line
    HelpDoc docs;
};

// One member of registry.json; the error names the member at fault.
Result<HelpEntry> read_help_entry(std::string_view key, const nlohmann::json& value);

// Every entry in ascending byte order of id, built on first use. A registry
// that does not read is a fault of the build: the use aborts with
// "registry.json is valid JSON" or "help entry {key}: {reason}".
std::span<const HelpEntry> help_registry();

// The same build over any text, for the registry's own tests.
std::vector<HelpEntry> build_help_registry(std::string_view text);

// The entry of exactly this id, or null.
const HelpEntry* find_help_entry(std::string_view id);

// {id, kind, summary, title} of each entry, those of `kind` only when given
// (exact comparison).
std::vector<nlohmann::json> help_list_entries(std::optional<std::string_view> kind = std::nullopt);

}  // namespace kelm::api::mcp::docs

namespace kelm::core {

template <>
struct RecordInfo<api::mcp::docs::HelpDoc> {
    using T = api::mcp::docs::HelpDoc;
    static constexpr std::string_view name = "HelpDoc";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("page", &T::page).required(), field("anchor", &T::anchor)};
};

template <>
struct RecordInfo<api::mcp::docs::HelpEntry> {
    using T = api::mcp::docs::HelpEntry;
    static constexpr std::string_view name = "HelpEntry";
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields =
        FieldList{field("id", &T::id).required(),       field("kind", &T::kind).required(),
                   field("title", &T::title).required(), field("summary", &T::summary).required(),
                   field("body", &T::body).required(),   field("docs", &T::docs).required()};
};

}  // namespace kelm::core
