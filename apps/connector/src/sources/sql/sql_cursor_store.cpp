#include "sources/sql/sql_cursor_store.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "sources/adapters_data_dir.hpp"

namespace kelm::sources::sql {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCursorLog = "kelm_loom::adapters::cursor";

// Held across each whole load or read-modify-write of the document.
std::mutex& cursor_mutex() {
    static std::mutex m;
    return m;
}

enum class DocState { missing, good, bad };

struct Document {
    DocState state = DocState::missing;
    CursorMap cursors;
};

std::optional<CursorMap> parse_cursor_document(const std::string& text) {
    if (!core::is_valid_utf8(text)) return std::nullopt;
    auto parsed = core::parse_json_text(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    CursorMap out;
    for (const auto& [key, value] : parsed->items()) {
        if (!value.is_string()) return std::nullopt;
        out[key] = value.get<std::string>();
    }
    return out;
}

Document read_document(const fs::path& path) {
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::not_found) return {};
    const auto text = core::read_file_bytes(path.string());
    if (!text) return {DocState::bad, {}};
    auto cursors = parse_cursor_document(*text);
    if (!cursors) return {DocState::bad, {}};
    return {DocState::good, std::move(*cursors)};
}

// A bad document is kept for inspection instead of being overwritten by the
// next save; true when it is out of the way.
bool move_aside(const fs::path& path) {
    auto aside = path;
    aside += ".corrupt";
    std::error_code ec;
    fs::rename(path, aside, ec);
    auto log = core::module_logger(kCursorLog);
    if (ec) {
        log->warn("cursor document {} is unreadable and could not be moved to {}; cursors are not saved", path.string(),
                  aside.string());
        return false;
    }
    log->warn("cursor document {} is unreadable; moved it to {} and every query starts from its beginning",
              path.string(), aside.string());
    return true;
}

}  // namespace

std::filesystem::path cursor_file_path() {
    return adapters_data_dir() / "cursors.json";
}

CursorMap load_sql_cursors() {
    return read_document(cursor_file_path()).cursors;
}

std::optional<std::string> load_sql_cursor(const std::string& key) {
    std::lock_guard lock(cursor_mutex());
    const auto path = cursor_file_path();
    auto doc = read_document(path);
    if (doc.state == DocState::bad) move_aside(path);
    auto it = doc.cursors.find(key);
    if (it == doc.cursors.end()) return std::nullopt;
    return it->second;
}

void save_sql_cursor(const std::string& key, const std::string& value) {
    std::lock_guard lock(cursor_mutex());
    const auto path = cursor_file_path();
    auto doc = read_document(path);
    auto log = core::module_logger(kCursorLog);
    if (doc.state == DocState::bad && !move_aside(path)) {
        log->warn("failed to persist cursor {} to {}", key, path.string());
        return;
    }
    doc.cursors[key] = value;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : doc.cursors) out[k] = v;
    // Saved after every batch: no backup copy of the previous document.
    core::AtomicWriteOptions options;
    options.backup = false;
    if (!core::write_file_atomic(path, core::to_json_text(out), options)) {
        log->warn("failed to persist cursor {} to {}", key, path.string());
    }
}

}  // namespace kelm::sources::sql
