// The published OpenAPI 3.1 document: every HTTP interface the instance
// exposes at this moment, built anew from inputs the caller gathers once per
// request (the flow, the catalogue, the published apps, the mock services).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apidoc/openapi_builders.hpp"
#include "events/event_catalogue.hpp"
#include "mock/mock_registry.hpp"

namespace kelm::apidoc {

struct PublishedApiInputs {
    // `connector.name` as configured, not trimmed.
    std::string connector_name;
    // The deployed flow document; {} when no engine runs.
    json flow = json::object();
    std::shared_ptr<const events::EventCatalogue> catalogue;
    // (slug, published definition) in the apps store's order.
    std::vector<std::pair<std::string, json>> published_apps;
    // Empty in a protected environment.
    std::vector<mock::MockEntry> mock_services;
    std::uint64_t flow_version = 0;
};

// One path builder: reads the inputs and the live node ids, writes parts.
using PathBuilder = void (*)(const PublishedApiInputs&, const LiveNodeIds&, DocumentParts&);

// In the order they run: webhooks, ingest keys, apps, mock services, and the
// management API last so that its operation wins a clash of path and method.
std::span<const PathBuilder> path_builders();

// The whole document; every missing input gives an emptier one.
json build_published_openapi(const PublishedApiInputs& inputs);

}  // namespace kelm::apidoc
