// Turns the source sections of the configuration into the adapter list the
// connector runtime owns and polls: at most one adapter per kind (ClickHouse:
// one per schedule group), in a fixed order, never failing.
#pragma once

#include "config/app_config.hpp"
#include "sources/query_groups.hpp"
#include "sources/source_adapter.hpp"
#include "sources/sql/sql_query_state.hpp"

namespace kelm::startup {

using sources::AdapterList;

// Modbus, EtherNet/IP, OPC UA, HTTP, FOCAS, MTConnect, NATS, MQTT, then the
// ClickHouse groups; a section counts when present and enabled (MQTT and
// ClickHouse also need at least one entry). A kind whose client this build
// lacks is kept as an adapter that reports so.
AdapterList build_adapters(const config::AppConfig& cfg);

// The states of one schedule group's queries, in configuration order, each
// with its saved cursor loaded.
std::vector<sources::sql::SqlQueryState> sql_query_states(std::string_view kind,
                                                          const std::vector<postgres::ClickHouseQuery>& queries,
                                                          const sources::QueryGroup& group);

}  // namespace kelm::startup
