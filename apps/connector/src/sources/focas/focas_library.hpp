// The binding to the vendor FOCAS2 library, loaded at run time with the
// system's dynamic loader: the load rules, the entry points looked up by
// name and one read of one control through them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sources/focas/focas_adapter.hpp"

namespace kelm::sources::focas {

// The rules a library path must pass before anything is loaded; the text of
// the first it fails.
std::optional<std::string> library_path_problem(std::string_view path);

// A loaded library; unloaded when the last holder lets go.
class DlFocasLibrary : public FocasLibrary {
public:
    struct EntryPoints;
    // Loads `path` as given (the loader's search order for a bare name), then
    // beside the running program; resolves the entry points. With a
    // `log_path`, starts the library's own log process writing there (when
    // the library has one); it is ended again when the library is unloaded.
    static std::expected<std::shared_ptr<DlFocasLibrary>, std::string> load(
        const std::string& path, const std::filesystem::path& log_path = {});
    ~DlFocasLibrary() override;

    ReadOutcome read_device(const FocasDevice& device) override;

    DlFocasLibrary(void* module, std::unique_ptr<EntryPoints> entry);

private:
    void* module_;
    std::unique_ptr<EntryPoints> entry_;
    bool log_started_ = false;
};

// The adapter's loader over the system's dynamic loader; the library logs to
// "focas2.log" in the adapters' data directory.
LibraryLoadResult load_dl_library(const std::string& path);

// Load, read once, release: the probe's one-shot comparison read, the
// library logging to `log_path`.
ReadOutcome read_once(const std::string& path, const FocasDevice& device, const std::filesystem::path& log_path = {});

}  // namespace kelm::sources::focas
