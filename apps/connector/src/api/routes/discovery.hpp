// The tag-mapping view's routes: the points a mapping row can point at
// (declared in the configuration file, joined with the live sources), and
// the mapping table itself, read, replaced or merged from CSV.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_types.hpp"
#include "sources/runtime/mapping_table.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::kinds {
struct AdaptersConfig;
}

namespace kelm::api::routes {

class RouteMount;

struct DiscoveryApi {
    // {"points", "count"}: every declared Modbus register, EtherNet/IP tag
    // and OPC UA node of `adapters` (none when it is null) joined with the
    // live status of its source, then every live source without a point.
    static ApiReply discover(const sources::kinds::AdaptersConfig* adapters,
                             const std::vector<sources::SourceStatus>& live);
    // The same over the configuration file read again; a file that does not
    // load is logged and declares no points. Installs nothing.
    static ApiReply discover(const std::filesystem::path& config_path, const std::vector<sources::SourceStatus>& live);
};

// Rows of a CSV import: header line skipped, lines of fewer than four
// fields counted as errors, the later of two rows with one key kept.
struct MappingCsv {
    std::map<std::string, connector::MappingEntry> rows;
    std::uint64_t imported = 0;
    std::uint64_t errors = 0;
};
MappingCsv parse_mapping_csv(std::string_view text);

struct MappingApi {
    static ApiReply get(const connector::MappingStore& store);
    // Replaces the table and saves it: {"ok", "entries"} or {"ok": false,
    // "error"}. Blocking.
    static ApiReply update(connector::MappingStore& store, connector::MappingTable table);
    // Merges the rows and saves: {"ok", "imported", "errors"} (+ "error").
    static ApiReply import_csv(connector::MappingStore& store, std::string_view text);
};

void mount_discovery_routes(RouteMount& mount);

}  // namespace kelm::api::routes
