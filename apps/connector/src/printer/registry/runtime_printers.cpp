/*
 * Turns a set of printer definitions into JSON text, replaces the stored file with it and reads it
 * back. Saving runs from `RuntimePrinterSet::edit` through `save_runtime_printers` and
 * `runtime_printers_text` down to `runtime_printer_json`, which puts one printer's keys in file
 * order. Reading checks the bytes for UTF-8 before parsing and yields an empty set when the file
 * cannot be used. `RuntimePrinterSet` guards its map with one mutex and does not load the file
 * itself: whoever builds it passes the initial set.
 */
#include "printer/registry/runtime_printers.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "core/module_logger.hpp"
#include "core/record.hpp"

namespace kelm::printer {

namespace {

std::shared_ptr<spdlog::logger> registry_log() {
    static const auto log = core::module_logger("kelm_loom::printer::registry");
    return log;
}

// "printers.runtime.json" -> "printers.runtime.json.bad".
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    if (out.extension() == ".json") {
        out.replace_extension(std::string(".json") + std::string(suffix));
    } else {
        out += std::string(suffix);
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes `n` and the top bits of the code
        // point. For C3 A9, `n` is 1 and `cp` starts at 3; the loop below then makes (3 << 6) |
        // 0x29 = 0xE9.
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop reads past
        // it.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        constexpr std::array<std::uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
        // `kMin` is indexed by `n` and rejects overlong forms: C0 80 decodes to 0, below the 0x80
        // that two bytes must reach. Surrogates and values above 0x10FFFF are refused too.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Keys the record writes before the family's options, and after them.
constexpr std::array<std::string_view, 5> kHead = {"id", "name", "line", "enabled", "transport"};
constexpr std::array<std::string_view, 5> kTail = {"messages", "fields", "timeout_ms", "connect_timeout_ms", "verify"};

}  // namespace

nlohmann::ordered_json runtime_printer_json(const PrinterConfig& config) {
    // The record writer holds every value in its complete form; only the
    // order of the file differs (the family's options follow `protocol`).
    const auto written = nlohmann::ordered_json::parse(core::write_json_text(config));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto copy = [&](std::string_view key) {
        // A key the record writer left out stays out, so a printer without a name gets no `name`
        // member.
        if (auto it = written.find(key); it != written.end()) out[std::string(key)] = *it;
    };
    for (auto key : kHead) copy(key);
    copy("protocol");
    for (const auto& [key, value] : written.items()) {
        const bool common = key == "protocol" || std::ranges::find(kHead, key) != kHead.end() ||
                            std::ranges::find(kTail, key) != kTail.end();
        // A key in neither list lands here, between `protocol` and the tail, in the order the
        // record wrote it. A new common field must therefore be added to `kHead` or `kTail` to be
        // placed with the others.
        if (!common) out[key] = value;
    }
    for (auto key : kTail) copy(key);
    return out;
}

std::string runtime_printers_text(const RuntimePrinters& set) {
    nlohmann::ordered_json printers = nlohmann::ordered_json::object();
    for (const auto& [id, config] : set) printers[id] = config ? runtime_printer_json(*config) : nullptr;
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["printers"] = std::move(printers);
    return doc.dump(2);
}

Result<void> save_runtime_printers(const std::optional<std::filesystem::path>& path, const RuntimePrinters& set,
                                   core::FileOps* ops) {
    if (!path) return {};
    // A crash mid-save must leave the old file or the new one, whole.
    core::AtomicWriteOptions options;
    options.backup = false;
    options.ops = ops;
    return core::write_file_atomic(*path, runtime_printers_text(set), options);
}

RuntimePrinters read_runtime_printers(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::error_code ec;
    // Only a file known to be absent is passed over silently; if the check itself fails, `ec` is
    // set and the error is logged below.
    if (!std::filesystem::exists(*path, ec) && !ec) return {};
    std::ifstream in(*path, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    // An empty file passes this test: inserting no characters sets the fail bit on `buffer`, not
    // on `in`. It is then refused by the parser.
    if (!in || ec) {
        registry_log()->error("cannot read {}: {}", path->string(),
                              ec ? ec.message() : std::error_code(errno, std::generic_category()).message());
        return {};
    }
    const std::string text = buffer.str();
    if (!valid_utf8(text)) {
        registry_log()->error("cannot read {}: {}", path->string(), "stream did not contain valid UTF-8");
        return {};
    }
    auto delta = core::read_json_text<RuntimeDelta>(text);
    if (!delta) {
        const auto bad = sibling(*path, ".bad");
        std::error_code copy_ec;
        // An earlier `.bad` copy is overwritten, and the error code overload keeps a failed copy
        // from throwing.
        std::filesystem::copy_file(*path, bad, std::filesystem::copy_options::overwrite_existing, copy_ec);
        registry_log()->error("{} is unreadable ({}); ignoring it (copied to {})", path->string(),
                              delta.error().with_path(), bad.string());
        return {};
    }
    return std::move(delta->printers);
}

Result<void> RuntimePrinterSet::edit(const std::function<Result<void>(RuntimePrinters&)>& change,
                                     const std::function<void()>& committed) {
    std::lock_guard lock(mu_);
    // Working on a copy means a refused change or a failed save leaves `set_` as it was.
    RuntimePrinters next = set_;
    if (auto r = change(next); !r) return r;
    if (auto r = save_runtime_printers(path_, next); !r) return r;
    // Assigned after the save has succeeded, so memory does not run ahead of the file.
    set_ = std::move(next);
    // The lock is still held here and `mu_` is not recursive, so neither callback may call `edit`
    // or `snapshot` on the same object.
    if (committed) committed();
    return {};
}

RuntimePrinters RuntimePrinterSet::snapshot() const {
    std::lock_guard lock(mu_);
    // The copy is made before the lock is released, so the caller holds one whole state that later
    // edits do not touch.
    return set_;
}

}  // namespace kelm::printer
