// The binding to the vendor FOCAS2 library, loaded at run time with the
// system's dynamic loader: the load rules, the entry points looked up by
// name and one read of one control through them.
#pragma once

#include <expected>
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
    // beside the running program; resolves the entry points.
    static std::expected<std::shared_ptr<DlFocasLibrary>, std::string> load(const std::string& path);
    ~DlFocasLibrary() override;

    ReadOutcome read_device(const FocasDevice& device) override;

    DlFocasLibrary(void* module, std::unique_ptr<EntryPoints> entry);

private:
    void* module_;
    std::unique_ptr<EntryPoints> entry_;
};

// The adapter's loader over the system's dynamic loader.
LibraryLoadResult load_dl_library(const std::string& path);

// Load, read once, release: the probe's one-shot comparison read.
ReadOutcome read_once(const std::string& path, const FocasDevice& device);

}  // namespace kelm::sources::focas
