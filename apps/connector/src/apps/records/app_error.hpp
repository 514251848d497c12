// The failure of an app data-source or action request, as the record
// helpers produce it; the HTTP handlers choose the status by kind.
#pragma once

#include <string>
#include <vector>

namespace kelm::apps::records {

enum class AppErrorKind {
    NotFound,
    Forbidden,
    Invalid,
    SchemaMismatch,
    Conflict,
    Denied,
    Unavailable,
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
    std::string message;
    // SchemaMismatch only.
    std::vector<AppSchemaProblem> problems;

    static AppError of(AppErrorKind kind, std::string message) { return AppError{kind, std::move(message), {}}; }
};

}  // namespace kelm::apps::records
