// The checks and choices of the record actions: a record against its
// collection's schema, the input members a record takes, the id an update
// or delete names, and another API handler's error reply as an app error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "apps/records/app_error.hpp"

namespace kelm::apps::records {

// Measured on the compact JSON text.
inline constexpr std::size_t kMaxRecordBytes = 262'144;
inline constexpr std::size_t kMaxSchemaProblems = 20;

// Invalid past the size limit, Internal when the schema does not compile,
// SchemaMismatch with at most 20 findings. The schema is compiled anew every
// time, with `format` asserted.
std::expected<void, AppError> validate_app_record(const nlohmann::json& schema, const nlohmann::json& record);

// The input's members the schema's `properties` name (all when it has none),
// never one whose name begins with "_".
nlohmann::json schema_input_fields(const nlohmann::json& input, const nlohmann::json& schema);

// The action's `id` template (else "${input.id}") expanded; it must give a
// non-empty text.
std::expected<std::string, AppError> collection_record_id(const nlohmann::json& action, const nlohmann::json& context);

// The body's `error` text (else "the request failed") with the kind of the
// status.
AppError app_error_from_reply(std::uint16_t status, nlohmann::json&& body);

}  // namespace kelm::apps::records
