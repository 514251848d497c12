// The failure of an app data-source or action request: its kind picks the
// HTTP status, `to_json` writes the body every refusal answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/records/record_store_error.hpp"
#include "iam/role.hpp"

namespace kelm::apps::records {

enum class AppErrorKind {
    NotFound,
    // A role check of the app's own rules: `message` is the refused thing.
    Forbidden,
    Invalid,
    SchemaMismatch,
    Conflict,
    // A refusal passed on from another API.
    Denied,
    Unavailable,
    // A flow's outcome: `result`, `status` and the flow's reason in `message`.
    FlowFailed,
    Internal
};

// One schema finding: the JSON Pointer of the failing place inside the
// record ("" for the record itself) and the validator's text.
struct AppSchemaProblem {
    std::string path;
    std::string message;
    bool operator==(const AppSchemaProblem&) const = default;
};

struct AppError {
    AppErrorKind kind = AppErrorKind::Internal;
    // Forbidden: the what-text; FlowFailed: the flow's reason ("" for none).
    std::string message;
    // SchemaMismatch only.
    std::vector<AppSchemaProblem> problems;
    // Forbidden only.
    iam::Role required = iam::Role::Admin;
    iam::Role role = iam::Role::Viewer;
    // FlowFailed only.
    std::string result;
    std::uint16_t flow_status = 500;

    static AppError of(AppErrorKind kind, std::string message) {
        AppError error;
        error.kind = kind;
        error.message = std::move(message);
        return error;
    }
    static AppError forbidden(std::string what, iam::Role required, iam::Role role);
    static AppError flow_failed(std::string result, std::uint16_t status, std::optional<std::string> reason);

    // 404, 403, 422, 409, 503, 500, or a flow outcome's own status.
    std::uint16_t http_status() const;
    // {"ok": false, "error": ...} with the members of the kind.
    nlohmann::json to_json() const;
};

// The store's failure in the runtime's words; a database failure without
// the store's prefix.
AppError record_error_to_app_error(const RecordStoreError& error);

}  // namespace kelm::apps::records
