// Small stateless helpers.
#include "storage/helpers.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/text.hpp"

namespace kelm::storage {

namespace {

constexpr std::string_view kVarPrefix = "var:";

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The identifier rule of flows and variables.
bool is_valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    if (!is_ascii_letter(id[0]) && id[0] != '_') return false;
    for (char c : id.substr(1)) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

std::string_view var_rest(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    if (!trimmed.starts_with(kVarPrefix)) return {};
    return core::trim_unicode(trimmed.substr(kVarPrefix.size()));
}

// Decodes the character at `i` and advances past it; a byte that does not
// start a well-formed sequence counts as one character of its own value.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_control(char32_t cp) {
    return cp <= 31 || (cp >= 127 && cp <= 159);
}

// Runs a statement without parameters and hands its one row to `read`.
template <class Read>
Result<void> query_one_row(sqlite3* db, const char* sql, Read read) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        Error error(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return fail(std::move(error));
    }
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        Error error(rc == SQLITE_DONE ? std::string("query returned no rows") : std::string(sqlite3_errmsg(db)));
        sqlite3_finalize(stmt);
        return fail(std::move(error));
    }
    read(stmt);
    sqlite3_finalize(stmt);
    return {};
}

}  // namespace

std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (!text || core::is_blank(*text)) return std::nullopt;
    return text;
}

std::optional<std::string> paren_detail(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return fmt::format(" ({})", *text);
}

Error pi_feature_missing() {
    return Error("adapters.pi is enabled but this build lacks the `pi` feature");
}

Result<void> check_column_name(std::string_view name) {
    bool ok = !name.empty();
    std::size_t chars = 0;
    for (std::size_t i = 0; ok && i < name.size();) {
        ok = ++chars <= kMaxColumnNameChars && !is_control(next_char(name, i));
    }
    ok = ok && core::trim_unicode(name).size() == name.size();
    if (ok) return {};
    return fail(fmt::format("column name '{}' must be 1-{} characters without surrounding spaces or control characters",
                            name, kMaxColumnNameChars));
}

Result<PushQueueCounts> count_push_queue_rows(sqlite3* db) {
    PushQueueCounts counts;
    auto done = query_one_row(db,
                              "SELECT COALESCE(SUM(pending = 0), 0), COALESCE(SUM(pending = 1), 0),\n"
                              "                    COALESCE(SUM(len), 0) FROM push_queue",
                              [&](sqlite3_stmt* stmt) {
                                  counts.not_pending = sqlite3_column_int64(stmt, 0);
                                  counts.pending = sqlite3_column_int64(stmt, 1);
                                  counts.total_len = sqlite3_column_int64(stmt, 2);
                              });
    if (!done) return std::unexpected(std::move(done.error()));
    return counts;
}

Result<std::int64_t> count_push_dead_rows(sqlite3* db) {
    std::int64_t count = 0;
    auto done = query_one_row(db, "SELECT COUNT(*) FROM push_dead",
                              [&](sqlite3_stmt* stmt) { count = sqlite3_column_int64(stmt, 0); });
    if (!done) return std::unexpected(std::move(done.error()));
    return count;
}

bool is_var_reference(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    return trimmed.starts_with(kVarPrefix) && is_valid_id(var_rest(text));
}

std::string var_reference_name(std::string_view text) {
    return std::string(var_rest(text));
}

}  // namespace kelm::storage
