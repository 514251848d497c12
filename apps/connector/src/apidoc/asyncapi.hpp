// The business events as one AsyncAPI 3.0 document: a channel and a message
// per event type, an operation per flow node that emits or checks it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "events/event_catalogue.hpp"
#include "flow/model/catalogue_usage.hpp"

namespace kelm::apidoc {

// `name` as one JSON Pointer reference token: "~" as "~0", "/" as "~1".
std::string pointer_token(std::string_view name);

// `types` in name order; producers are the usage's events, consumers its
// validations.
nlohmann::json build_asyncapi(const std::vector<events::CatalogueEntryPtr>& types,
                              const pipeline::model::CatalogueUsage& usage, std::string_view connector_name);

}  // namespace kelm::apidoc
