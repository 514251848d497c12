// The error of the line-assurance reads: what kind (the routes answer 503,
// 400 and 500) and the message.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::assurance {

class AssuranceEngine;

enum class AssuranceErrorKind : std::uint8_t { NotRunning, BadRequest, Internal };

struct AssuranceError {
    AssuranceErrorKind kind = AssuranceErrorKind::Internal;
    std::string message;
    bool operator==(const AssuranceError&) const = default;
};

template <class T>
using AssuranceResult = std::expected<T, AssuranceError>;

inline constexpr std::string_view kAssuranceNotRunning =
    "line assurance is not running (printers need a job log, and `assurance.enabled` must not be false)";

inline std::unexpected<AssuranceError> bad_request(std::string message) {
    return std::unexpected(AssuranceError{AssuranceErrorKind::BadRequest, std::move(message)});
}
// A storage error with each of its causes.
inline std::unexpected<AssuranceError> internal_error(const Error& error) {
    return std::unexpected(AssuranceError{AssuranceErrorKind::Internal, error.chain()});
}

// The running engine, cloned out of its slot; NotRunning when there is none.
AssuranceResult<std::shared_ptr<AssuranceEngine>> running_engine();

}  // namespace kelm::assurance
