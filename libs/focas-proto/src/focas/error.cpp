#include "focas/error.hpp"

#include <array>

#include <fmt/format.h>

namespace kelm::focas {

std::string_view ew_name(EwCode code) {
    static constexpr std::array<std::string_view, 22> names = {
        "EW_HANDLE",  "EW_VERSION", "EW_UNEXP",  "EW_?",      "EW_?",      "EW_?",     "EW_RESET", "EW_BUSY",
        "EW_OK",      "EW_FUNC",    "EW_LENGTH", "EW_NUMBER", "EW_ATTRIB", "EW_DATA",  "EW_NOOPT", "EW_PROT",
        "EW_OVRFLOW", "EW_PARAM",   "EW_BUFFER", "EW_PATH",   "EW_MODE",   "EW_REJECT"};
    const int index = code + 8;
    if (index < 0 || index >= static_cast<int>(names.size())) {
        return "EW_?";
    }
    return names[static_cast<std::size_t>(index)];
}

std::string FocasError::display() const {
    switch (kind_) {
        case Kind::NotConnected: return "Not connected";
        case Kind::ConnectionFailed: return fmt::format("Connection failed: {}", text_);
        case Kind::Timeout: return fmt::format("Timeout: {}", text_);
        case Kind::Io: return fmt::format("I/O error: {}", text_);
        case Kind::Protocol: return fmt::format("Protocol error: {}", text_);
        case Kind::Cnc: return fmt::format("{}: CNC returned {} ({})", function_, code_, ew_name(code_));
        case Kind::UnexpectedPayload: return fmt::format("{}: unexpected payload: {}", function_, text_);
        case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", text_);
    }
    return {};
}

ReadFailure ReadFailure::from_error(const FocasError& error) {
    ReadFailure failure{error.display(), std::nullopt};
    if (error.kind() == FocasError::Kind::Cnc) {
        failure.code = error.code();
    }
    return failure;
}

}  // namespace kelm::focas
