/*
 * Parses the compiled-in help catalogue once into a vector of entries and answers lookups and
 * short listings from it. The first use of the registry builds the vector in a function-local
 * static, and lookups and listings then scan that same storage in order. A text that does not
 * parse, or an entry that does not read, ends the process instead of returning an error.
 */
#include "api/mcp/docs/help_registry.hpp"

#include <cstdio>
#include <cstdlib>

#include "api/mcp/docs/embedded_docs.hpp"

namespace kelm::api::mcp::docs {
namespace {

[[noreturn]] void build_fault(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace

Result<HelpEntry> read_help_entry(std::string_view, const nlohmann::json& value) {
    return core::read_json_value<HelpEntry>(value);
}

std::vector<HelpEntry> build_help_registry(std::string_view text) {
    // nlohmann's default object keeps its members sorted by key: the walk
    // below is in id order whatever the text's order.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    // With exceptions off, a parse failure comes back as a discarded value; a valid array such as
    // [] is refused as well.
    if (doc.is_discarded() || !doc.is_object()) build_fault("registry.json is valid JSON");
    std::vector<HelpEntry> entries;
    entries.reserve(doc.size());
    for (const auto& [key, value] : doc.items()) {
        auto entry = read_help_entry(key, value);
        if (!entry) build_fault("help entry " + key + ": " + entry.error().with_path());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::span<const HelpEntry> help_registry() {
    // A failed build aborts the process, so it is never retried.
    static const std::vector<HelpEntry> entries = build_help_registry(embedded_help_registry());
    return entries;
}

// The pointer leads into the static vector, so it stays valid while the program runs.
const HelpEntry* find_help_entry(std::string_view id) {
    for (const HelpEntry& e : help_registry())
        if (e.id == id) return &e;
    return nullptr;
}

std::vector<nlohmann::json> help_list_entries(std::optional<std::string_view> kind) {
    std::vector<nlohmann::json> out;
    for (const HelpEntry& e : help_registry()) {
        if (kind && e.kind != *kind) continue;
        out.push_back(nlohmann::json{{"id", e.id}, {"kind", e.kind}, {"summary", e.summary}, {"title", e.title}});
    }
    return out;
}

}  // namespace kelm::api::mcp::docs
