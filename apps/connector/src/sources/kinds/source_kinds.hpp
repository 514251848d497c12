// The machine-source kinds of the `adapters` section, one row each: the
// kind's word, whether its sub-section is configured, the kind's section
// checks and the ids its adapter polls. Configuration validation and
// start-up both walk the rows in this order, so a new kind is one row here.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sources/kinds/adapters_settings.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::kinds {

struct SourceKind {
    // The key under `adapters` and the adapter's kind word.
    std::string_view name;
    // The sub-section is present and enabled.
    bool (*configured)(const AdaptersConfig& adapters);
    // The checks of a configured sub-section; the first failure.
    Result<void> (*check)(const AdaptersConfig& adapters);
    // The ids of a configured sub-section's devices, endpoints or sources,
    // in file order.
    std::vector<std::string> (*ids)(const AdaptersConfig& adapters);
    // The kind's adapter over a configured sub-section; none while this build
    // has no client for the kind.
    std::unique_ptr<SourceAdapter> (*build)(const AdaptersConfig& adapters) = nullptr;
};

// Modbus, EtherNet/IP, OPC UA, HTTP, FOCAS, MTConnect. PI has no row: this
// build refuses an enabled PI section before the rows are walked.
std::span<const SourceKind> source_kinds();

// The adapter of a configured kind, named "<kind>-main"; for a kind whose
// client this build lacks, a stand-in that keeps the kind's place and
// reports that its client is not available.
std::unique_ptr<SourceAdapter> build_source_adapter(const SourceKind& kind, const AdaptersConfig& adapters);

}  // namespace kelm::sources::kinds
