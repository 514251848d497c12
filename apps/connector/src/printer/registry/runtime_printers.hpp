// The run-time printer set: printers added, replaced or removed through the
// API, kept as a delta over the configuration file's `printers` list in
// `printers.runtime.json` so API edits win on restart.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "printer/printer_settings.hpp"

namespace kelm::printer {

// Printer id to its definition, or none for a removed configured printer.
using RuntimePrinters = std::map<std::string, std::optional<PrinterConfig>>;

// The stored document; also read in array form ([printers]).
struct RuntimeDelta {
    RuntimePrinters printers;
};

// The file's exact text: two-space indented JSON, ids ascending, each
// printer in its complete written form.
std::string runtime_printers_text(const RuntimePrinters& set);
// One printer as the file holds it.
nlohmann::ordered_json runtime_printer_json(const PrinterConfig& config);

// Replaces the file atomically (synced temporary file, rename, synced
// directory); without a path nothing is written. The I/O error on failure,
// the old file then unchanged. `ops`: the file calls, for tests.
Result<void> save_runtime_printers(const std::optional<std::filesystem::path>& path, const RuntimePrinters& set,
                                   core::FileOps* ops = nullptr);

// Never fails: a missing file is an empty set; an unreadable one is logged;
// one that does not parse is copied to `<name>.bad`, logged and ignored.
RuntimePrinters read_runtime_printers(const std::optional<std::filesystem::path>& path);

// The set with its edit lock: a change and its save happen under one hold,
// so saves never interleave and the file always holds one state of the set.
class RuntimePrinterSet {
public:
    RuntimePrinterSet(std::optional<std::filesystem::path> path, RuntimePrinters initial)
        : path_(std::move(path)), set_(std::move(initial)) {}

    // Runs `change` on a copy of the set and saves the copy, all under the
    // lock; then, still under it, the copy becomes the set and `committed`
    // runs, so what an edit changes beside the file follows the file's order.
    // A change that returns an error saves nothing.
    Result<void> edit(const std::function<Result<void>(RuntimePrinters&)>& change,
                      const std::function<void()>& committed = {});
    RuntimePrinters snapshot() const;
    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    std::optional<std::filesystem::path> path_;
    mutable std::mutex mu_;
    RuntimePrinters set_;
};

}  // namespace kelm::printer

namespace kelm::core {
template <>
struct RecordInfo<printer::RuntimeDelta> {
    using C = printer::RuntimeDelta;
    static constexpr std::string_view name = "Delta";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("printers", &C::printers)};
};
}  // namespace kelm::core
