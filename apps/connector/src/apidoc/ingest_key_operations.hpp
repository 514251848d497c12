// The route keys of the deployed flow that a business system can push
// records into, as operations of the published document.
#pragma once

#include "apidoc/openapi_builders.hpp"

namespace kelm::apidoc {

// One POST under /api/ingest/<source>/<id> per live source keyed "<source>:<id>";
// sources fed by the connector itself (apps, files, mail, hooks, schedules)
// are left out.
void add_ingest_key_operations(const json& flow, const events::EventCatalogue& catalogue, const LiveNodeIds& live,
                               DocumentParts& parts);

}  // namespace kelm::apidoc
