// What the flow engine asks of the service's own registries: the printer
// registry and the lookup store for the deploy warnings of printer and
// lookup nodes, and the tag mapping
// table for the asset id the push sink stamps on a record.
#pragma once

#include <memory>

#include "engine/check/flow_environment.hpp"
#include "sinks/push_client/push_sink.hpp"

namespace kelm::connector {
class MappingStore;
}

namespace kelm::startup {

// Reads the process-wide printer registry at every question, so printers
// added or removed through the API are seen by the next deploy. While no
// registry runs it reports nothing missing: printer warnings are given only
// while the registry runs.
std::shared_ptr<const pipeline::check::PrinterDirectory> running_printer_directory();

// Asks the process-wide lookup store at every question, so tables created
// or changed through the API are seen by the next deploy.
std::shared_ptr<const pipeline::check::LookupTables> running_lookup_tables();

// The mapping routes' table as the push sink reads it.
std::shared_ptr<const sinks::push_client::AssetMapping> asset_mapping_over(std::shared_ptr<connector::MappingStore> store);

}  // namespace kelm::startup
