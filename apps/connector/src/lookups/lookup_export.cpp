#include "lookups/lookup_export.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"

namespace kelm::lookups {
namespace {

constexpr std::uint64_t kExportPage = 1000;

bool needs_quotes(std::string_view cell) {
    if (cell.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    return !cell.empty() && (cell.front() == ' ' || cell.back() == ' ');
}

std::string cell_text(const std::map<std::string, nlohmann::json>& values, const std::string& column) {
    const auto it = values.find(column);
    if (it == values.end() || it->second.is_null()) return {};
    if (it->second.is_string()) return it->second.get<std::string>();
    return core::to_json_text(it->second);
}

// The cells joined by commas; `also_quoted` names characters that put a
// cell in quotes besides those the reader needs quoted.
std::string join_cells(const std::vector<std::string>& cells, std::string_view also_quoted) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ',';
        const std::string& cell = cells[i];
        if (!needs_quotes(cell) && cell.find_first_of(also_quoted) == std::string::npos) {
            out += cell;
            continue;
        }
        out += '"';
        for (const char c : cell) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

// The header line, from which an import takes its separator: the character
// it counts most outside quotes. Column names may hold semicolons, so those
// go quoted too, or enough of them would make ';' the separator and the
// file would no longer read back.
std::string csv_header_line(const std::vector<std::string>& cells) {
    return join_cells(cells, ";");
}

}  // namespace

std::string csv_line(const std::vector<std::string>& cells) {
    return join_cells(cells, "");
}

std::expected<std::string, LookupExportError> render_lookup_csv(LookupStore& store, std::string_view table) {
    return render_lookup_csv(store, table, [&store, table](const std::optional<std::string>& after) {
        return store.entries_after(table, after, kExportPage);
    });
}

std::expected<std::string, LookupExportError> render_lookup_csv(LookupStore& store, std::string_view table,
                                                                const LookupPageReader& pages) {
    auto info = store.table_info(table);
    if (!info) return std::unexpected(LookupExportError{false, info.error().message});
    if (!*info) return std::unexpected(LookupExportError{true, fmt::format("lookup table '{}' does not exist", table)});
    const std::vector<std::string>& columns = (*info)->columns;

    std::vector<std::string> cells{"key"};
    cells.insert(cells.end(), columns.begin(), columns.end());
    std::string text = csv_header_line(cells) + '\n';
    // Each page after the last key of the one before: an entry removed or
    // added meanwhile moves no other entry out of the file or into it twice.
    std::optional<std::string> after;
    while (true) {
        auto page = pages(after);
        if (!page) return std::unexpected(LookupExportError{false, page.error().message});
        if (page->empty()) break;
        for (const auto& entry : *page) {
            cells.assign(1, entry.key);
            for (const auto& column : columns) cells.push_back(cell_text(entry.values, column));
            text += csv_line(cells);
            text += '\n';
        }
        after = page->back().key;
    }
    return text;
}

}  // namespace kelm::lookups
