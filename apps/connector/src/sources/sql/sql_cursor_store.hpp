// Where polled SQL queries resume: the last delivered cursor value of each
// query, kept in `cursors.json` in the adapters' data directory so that a
// restart continues after it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "sources/adapters_data_dir.hpp"

namespace kelm::sources::sql {

// Cursor key ("postgres:{id}", "clickhouse:{id}") to its value as text.
using CursorMap = std::map<std::string, std::string>;

// The data directory joined with "cursors.json".
std::filesystem::path cursor_file_path();

// The whole document; a missing, unreadable or malformed one gives an empty
// map. Takes no lock and never touches the file.
CursorMap load_sql_cursors();

// The saved value of one key, read under the cursor lock. A malformed
// document is moved aside to "cursors.json.corrupt" with a warning, so that
// the next save starts a fresh document without destroying the old one.
std::optional<std::string> load_sql_cursor(const std::string& key);

// Sets one key in the document as one read-modify-write under the cursor
// lock, replacing the file atomically. Failures are logged, never returned:
// the caller keeps the value in memory. A document that is present but
// cannot be read or moved aside is left untouched, since rewriting it would
// drop every other cursor.
void save_sql_cursor(const std::string& key, const std::string& value);

}  // namespace kelm::sources::sql
