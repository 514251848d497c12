/*
 * Answers the flow engine's questions about printers, lookup tables and asset mappings from the
 * service's own registries. The printer and lookup adapters hold no state and fetch the
 * process-wide object at each question, while the mapping adapter shares ownership of the store it
 * was given. The factory functions at the end hand them out as const interfaces, so callers never
 * see the adapter types.
 */
#include "startup/engine_directories.hpp"

#include <utility>

#include "lookups/lookup_store_slot.hpp"
#include "sources/runtime/mapping_table.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::startup {
namespace {

class RegistryPrinterDirectory final : public pipeline::check::PrinterDirectory {
public:
    bool has_printer(std::string_view name) const override {
        const auto registry = printer::printer_registry();
        if (!registry) return true;
        return (*registry)->lookup(std::string(name)).has_value();
    }

    bool has_enabled_printer_on_line(std::string_view line) const override {
        const auto registry = printer::printer_registry();
        if (!registry) return true;
        // A disabled printer does not count, even when it is assigned to the line.
        for (const auto& printer : (*registry)->snapshots())
            if (printer.config.enabled && printer.config.line == line) return true;
        return false;
    }
};

class SlotLookupTables final : public pipeline::check::LookupTables {
public:
    Result<std::optional<std::vector<std::string>>> table_columns(std::string_view table) const override {
        auto info = lookups::lookup_store()->table_info(table);
        // A failed read stays an error; a table that does not exist is a success with an empty
        // optional, so callers can tell the two apart.
        if (!info) return std::unexpected(std::move(info.error()));
        if (!*info) return std::optional<std::vector<std::string>>();
        return std::optional<std::vector<std::string>>(std::move((*info)->columns));
    }
};

class StoreAssetMapping final : public sinks::push_client::AssetMapping {
public:
    explicit StoreAssetMapping(std::shared_ptr<connector::MappingStore> store) : store_(std::move(store)) {}

    std::optional<std::pair<std::string, std::string>> first_at_or_after(std::string_view key) const override {
        return store_->first_at_or_after(key);
    }

private:
    std::shared_ptr<connector::MappingStore> store_;
};

}  // namespace

std::shared_ptr<const pipeline::check::PrinterDirectory> running_printer_directory() {
    return std::make_shared<const RegistryPrinterDirectory>();
}

std::shared_ptr<const pipeline::check::LookupTables> running_lookup_tables() {
    return std::make_shared<const SlotLookupTables>();
}

std::shared_ptr<const sinks::push_client::AssetMapping> asset_mapping_over(std::shared_ptr<connector::MappingStore> store) {
    // Without a store there is no adapter at all, which is why StoreAssetMapping uses its pointer
    // unchecked.
    if (!store) return nullptr;
    return std::make_shared<const StoreAssetMapping>(std::move(store));
}

}  // namespace kelm::startup
