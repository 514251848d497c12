/*
 * Answers the two documentation tools from compiled-in data. Each handler first turns the raw
 * arguments into a typed struct, returns an error outcome if that fails, and then picks between a
 * listing and a single item by whether an id or a page was given. Lookups that miss return an
 * error that also carries the valid choices (ids, page names or headings), so a caller can correct
 * itself without a second request.
 */
#include "api/mcp/docs_tools.hpp"

#include <algorithm>
#include <array>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/args_flow.hpp"
#include "api/mcp/docs/doc_page.hpp"
#include "api/mcp/docs/doc_section.hpp"
#include "api/mcp/docs/help_registry.hpp"

namespace kelm::api::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// help_listing spells the same five names out in its refusal text, so the two have to change
// together.
constexpr std::array<std::string_view, 5> kHelpKinds = {"source", "node", "sink", "printer", "protocol"};

// Page "flows" with anchor "branch" gives the base URL followed by flows#branch; without an anchor
// no '#' is added.
std::string docs_url(std::string_view page, const std::optional<std::string>& anchor) {
    std::string url = std::string(docs::kDocsBaseUrl) + std::string(page);
    if (anchor) url += "#" + *anchor;
    return url;
}

// Newlines go between lines only: {"a", "", "b"} becomes "a\n\nb", and an empty list gives an
// empty string.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

ToolOutcome help_entry(std::string_view id) {
    const docs::HelpEntry* entry = docs::find_help_entry(id);
    if (entry == nullptr) {
        json out = tool_error_json("no help entry '" + std::string(id) + "'");
        json ids = json::array();
        // The ids go out in registry order, which callers and tests may compare element by
        // element.
        for (const auto& e : docs::help_registry()) ids.push_back(e.id);
        out["ids"] = std::move(ids);
        return ToolOutcome::error(std::move(out));
    }
    return ToolOutcome::success(json{{"id", entry->id},
                                     {"kind", entry->kind},
                                     {"title", entry->title},
                                     {"summary", entry->summary},
                                     {"body", joined_lines(entry->body)},
                                     {"docs_page", entry->docs.page},
                                     {"docs_url", docs_url(entry->docs.page, entry->docs.anchor)}});
}

ToolOutcome help_listing(const std::optional<std::string>& kind) {
    // An unknown kind is refused here because the filter below would simply return an empty list
    // for it. The comparison is exact, so "Node" is refused too.
    if (kind && std::find(kHelpKinds.begin(), kHelpKinds.end(), *kind) == kHelpKinds.end())
        return ToolOutcome::error(
            tool_error_json("unknown kind '" + *kind + "' (one of: source, node, sink, printer, protocol)"));
    json entries = json::array();
    // The view passed on points into kind, which outlives the call. The returned vector is a
    // temporary that lives for the whole loop, so its items can be moved out.
    for (json& item : docs::help_list_entries(kind ? std::optional<std::string_view>(*kind) : std::nullopt))
        entries.push_back(std::move(item));
    return ToolOutcome::success(
        json{{"entries", std::move(entries)}, {"hint", "call get_help again with an `id` for the full text"}});
}

json page_names() {
    json names = json::array();
    for (const auto& [name, text] : docs::doc_pages()) names.push_back(name);
    return names;
}

ToolOutcome docs_listing() {
    json pages = json::array();
    for (const auto& [name, text] : docs::doc_pages()) {
        // The title and description come from parsing the page text, which is done again on each
        // listing.
        const docs::DocPage page = docs::parse_doc_page(name, text);
        pages.push_back(json{{"page", name}, {"title", page.title}, {"description", page.description}});
    }
    return ToolOutcome::success(
        json{{"pages", std::move(pages)}, {"hint", "call read_docs with `page` (and optionally `section`)"}});
}

ToolOutcome docs_page(const std::string& name, const std::optional<std::string>& section) {
    const auto found = docs::find_doc_page(name);
    if (!found) {
        json out = tool_error_json("no docs page '" + name + "'");
        out["pages"] = page_names();
        return ToolOutcome::error(std::move(out));
    }
    docs::DocPage page = docs::parse_doc_page(found->first, found->second);
    // Only the body is moved out; page.title is still read for the answer below.
    std::string markdown = std::move(page.body);
    if (section) {
        auto part = docs::find_doc_section(markdown, *section);
        if (!part) {
            json out = tool_error_json("no heading containing '" + *section + "' in '" + name + "'");
            // On a miss the search returns the page's headings in place of the text.
            out["headings"] = std::move(part.error());
            return ToolOutcome::error(std::move(out));
        }
        markdown = std::move(*part);
    }
    // The URL names the whole page even when a section was asked for.
    return ToolOutcome::success(json{{"page", name},
                                     {"title", page.title},
                                     {"url", docs_url(name, std::nullopt)},
                                     {"markdown", std::move(markdown)}});
}

}  // namespace

// Nothing in the body awaits, so once started it runs to its result without suspending.
asio::awaitable<ToolOutcome> tool_get_help(std::string_view tool, ArgEntries arguments, ToolContext&) {
    auto args = read_args<HelpArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // An id wins over kind, which is then not even checked: id "node.branch" with kind "bogus"
    // still returns the entry.
    if (args->id) co_return help_entry(*args->id);
    co_return help_listing(args->kind);
}

asio::awaitable<ToolOutcome> tool_read_docs(std::string_view tool, ArgEntries arguments, ToolContext&) {
    auto args = read_args<DocsArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // Without a page the answer is the page list, and a section given alone is ignored.
    if (!args->page) co_return docs_listing();
    co_return docs_page(*args->page, args->section);
}

}  // namespace kelm::api::mcp
