// The signed webhooks of the deployed flow in the published document: the
// URL to call, how the call is signed, the body and the answers. The hook's
// secret is never read.
#pragma once

#include <string_view>
#include <utility>

#include "apidoc/openapi_builders.hpp"
#include "sources/webhook/webhook_settings.hpp"

namespace kelm::apidoc {

// The security scheme that tells a hook's signature rule, and the header
// parameters the operation must list with it.
std::pair<json, json> webhook_security_scheme(std::string_view name, const sources::webhook::SignatureSpec& signature);

// One POST under /api/hooks/<name> and one scheme per live webhook source.
void add_webhook_operations(const json& flow, const events::EventCatalogue& catalogue, const LiveNodeIds& live,
                            DocumentParts& parts);

}  // namespace kelm::apidoc
