/*
 * Turns a failed record request into an HTTP answer. Store failures come in through
 * `record_error_to_app_error`, while role refusals and flow outcomes are built by the factories
 * here; the answer then takes its code from `http_status` and its body from `to_json`. Both switch
 * on `kind`, so a new kind has to be considered in each of them.
 */
#include "apps/records/app_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelm::apps::records {

AppError AppError::forbidden(std::string what, iam::Role required, iam::Role role) {
    AppError error = of(AppErrorKind::Forbidden, std::move(what));
    error.required = required;
    error.role = role;
    return error;
}

AppError AppError::flow_failed(std::string result, std::uint16_t status, std::optional<std::string> reason) {
    // An absent reason is kept as an empty message, which `to_json` replaces with a general
    // sentence; a reason that is present but empty ends the same way.
    AppError error = of(AppErrorKind::FlowFailed, reason.value_or(""));
    error.result = std::move(result);
    error.flow_status = status;
    return error;
}

std::uint16_t AppError::http_status() const {
    switch (kind) {
        case AppErrorKind::NotFound: return 404;
        case AppErrorKind::Forbidden:
        case AppErrorKind::Denied: return 403;
        case AppErrorKind::Invalid:
        case AppErrorKind::SchemaMismatch: return 422;
        case AppErrorKind::Conflict: return 409;
        case AppErrorKind::Unavailable: return 503;
        case AppErrorKind::FlowFailed: return flow_status;
        // Leaves the switch for the shared 500 below instead of using a `default`, which lets
        // compilers warn when a new kind has no case.
        case AppErrorKind::Internal: break;
    }
    return 500;
}

nlohmann::json AppError::to_json() const {
    nlohmann::json body{{"ok", false}};
    switch (kind) {
        case AppErrorKind::Forbidden:
            body["error"] = fmt::format("{} needs the {} role", message, required.as_str());
            body["required_role"] = required.as_str();
            body["role"] = role.as_str();
            return body;
        case AppErrorKind::SchemaMismatch: {
            nlohmann::json errors = nlohmann::json::array();
            for (const auto& p : problems) errors.push_back({{"message", p.message}, {"path", p.path}});
            body["result"] = "failed";
            body["error"] = "the data does not match the schema";
            body["errors"] = std::move(errors);
            return body;
        }
        case AppErrorKind::FlowFailed:
            body["result"] = result;
            body["error"] = message.empty() ? std::string("the flow did not complete") : message;
            return body;
        default: break;
    }
    body["error"] = message;
    return body;
}

AppError record_error_to_app_error(const RecordStoreError& error) {
    using Kind = RecordStoreError::Kind;
    switch (error.kind) {
        case Kind::NotFound: return AppError::of(AppErrorKind::NotFound, error.message());
        case Kind::Conflict:
        // A full collection answers 409 just like a stale revision; the message is what tells the
        // two apart.
        case Kind::Full: return AppError::of(AppErrorKind::Conflict, error.message());
        case Kind::Invalid: return AppError::of(AppErrorKind::Invalid, error.text);
        case Kind::Busy: return AppError::of(AppErrorKind::Unavailable, error.text);
        case Kind::Database: break;
    }
    return AppError::of(AppErrorKind::Internal, error.text);
}

}  // namespace kelm::apps::records
