/*
 * Turns a dead-letter query into the text of a WHERE clause and the parameters it refers to, and
 * binds those to a statement. where_clause numbers each placeholder by its parameter's place in
 * the list, and bind_parameters walks the list in the same order, so the list must not be
 * reordered in between and further parameters belong after it. Limit, offset and sort order are
 * not read here.
 */
#include "flow/store/dead_letter_query.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "db/statement.hpp"

namespace kelm::pipeline::store {

namespace {

// SQLite LIKE pattern matching `text` literally anywhere, with "\" escaping.
std::string contains_pattern(std::string_view text) {
    // Escapes the backslash too, or one in the text would escape the character after it: 5%_a
    // becomes %5\%\_a%.
    std::string out = "%";
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

}  // namespace

std::expected<SqlFilter, DeadLetterError> where_clause(const DeadLetterQuery& query) {
    SqlFilter filter;
    std::vector<std::string> clauses;
    auto add = [&](SqlParameter value) {
        filter.parameters.push_back(std::move(value));
        // The size after the push is the new parameter's number, as SQLite counts placeholders
        // from 1.
        return filter.parameters.size();
    };
    // No status means open letters only; "all" adds no clause, and any other word is refused, so a
    // typo cannot widen the result.
    const std::string status = query.status.value_or(std::string(kStatusOpen));
    if (status == kStatusOpen || status == kStatusReplayed || status == kStatusDiscarded ||
        status == kStatusSuperseded) {
        clauses.push_back(fmt::format("status = ?{}", add(status)));
    } else if (status != "all") {
        return std::unexpected(DeadLetterError::invalid(
            fmt::format("unknown status '{}' (open, replayed, discarded, superseded or all)", status)));
    }
    const std::pair<const std::optional<std::string>*, std::string_view> equal_columns[] = {{&query.source, "source"},
                                                                                            {&query.node, "node_id"}};
    for (const auto& [value, column] : equal_columns) {
        if (!*value) continue;
        const auto trimmed = core::trim_unicode(**value);
        // A blank filter counts as none, where comparing with an empty text would not.
        if (trimmed.empty()) continue;
        clauses.push_back(fmt::format("{} = ?{}", column, add(std::string(trimmed))));
    }
    if (query.q) {
        const auto trimmed = core::trim_unicode(*query.q);
        if (!trimmed.empty()) {
            // One parameter serves all three columns, as its number is repeated in the clause.
            const auto n = add(contains_pattern(trimmed));
            clauses.push_back(fmt::format(
                R"((error LIKE ?{0} ESCAPE '\' OR machine_id LIKE ?{0} ESCAPE '\' OR source LIKE ?{0} ESCAPE '\'))",
                n));
        }
    }
    // Both bounds are inclusive and bound as given, without trimming.
    if (query.since && !query.since->empty()) clauses.push_back(fmt::format("ts >= ?{}", add(*query.since)));
    if (query.until && !query.until->empty()) clauses.push_back(fmt::format("ts <= ?{}", add(*query.until)));
    if (query.ids) {
        if (query.ids->empty()) {
            // An empty id list matches nothing, since 0 is false in SQLite; an absent list does
            // not filter at all.
            clauses.emplace_back("0");
        } else {
            // One parameter however long the list: SQLite refuses a
            // statement with a placeholder per id beyond its variable limit.
            std::string list = "[";
            // Ids 3 and 7 become "[3,7]": a comma is added once the list holds more than its
            // bracket.
            for (const auto id : *query.ids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
            list += ']';
            clauses.push_back(fmt::format("id IN (SELECT value FROM json_each(?{}))", add(std::move(list))));
        }
    }
    // Without clauses the text stays empty; otherwise its leading space lets it follow a table
    // name directly.
    if (!clauses.empty()) filter.text = fmt::format(" WHERE {}", fmt::join(clauses, " AND "));
    return filter;
}

// Starts at placeholder 1, so the filter's parameters have to be the statement's first.
void bind_parameters(db::Statement& statement, const std::vector<SqlParameter>& parameters) {
    int index = 1;
    for (const auto& parameter : parameters) {
        if (const auto* text = std::get_if<std::string>(&parameter)) {
            statement.bind(index, *text);
        } else {
            statement.bind(index, std::get<std::int64_t>(parameter));
        }
        ++index;
    }
}

}  // namespace kelm::pipeline::store
