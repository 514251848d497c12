// OpenAPI wants every operationId unique, but ids made of names with their
// punctuation folded to "_" can meet ("a-b" and "a.b" both give "a_b").
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kelm::apidoc {

// Walks paths and methods in key order: the first use of an id keeps it, a
// later one gets "_2", "_3", ... (skipping ids the document already uses).
// A document without clashes is left unchanged.
void make_operation_ids_unique(nlohmann::json& paths);

}  // namespace kelm::apidoc
