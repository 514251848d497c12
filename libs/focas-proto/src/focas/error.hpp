// Errors of the FOCAS protocol library: one error type for every client
// operation, the CNC result codes and the kept form of one failed read part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::focas {

using EwCode = std::int16_t;

// Name of a CNC result code; unknown codes read "EW_?".
std::string_view ew_name(EwCode code);

class FocasError {
public:
    enum class Kind { NotConnected, ConnectionFailed, Timeout, Io, Protocol, Cnc, UnexpectedPayload, InvalidArgument };

    static FocasError not_connected() { return FocasError(Kind::NotConnected, {}); }
    static FocasError connection_failed(std::string text) {
        return FocasError(Kind::ConnectionFailed, std::move(text));
    }
    static FocasError timeout(std::string text) { return FocasError(Kind::Timeout, std::move(text)); }
    static FocasError io(std::string text) { return FocasError(Kind::Io, std::move(text)); }
    static FocasError protocol(std::string text) { return FocasError(Kind::Protocol, std::move(text)); }
    static FocasError cnc(std::string_view function, EwCode code) {
        FocasError e(Kind::Cnc, {});
        e.function_ = function;
        e.code_ = code;
        return e;
    }
    static FocasError unexpected_payload(std::string_view function, std::string detail) {
        FocasError e(Kind::UnexpectedPayload, std::move(detail));
        e.function_ = function;
        return e;
    }
    static FocasError invalid_argument(std::string text) { return FocasError(Kind::InvalidArgument, std::move(text)); }
    // A failing stream becomes Io with the stream error's text.
    static FocasError from_io(std::string text) { return io(std::move(text)); }

    Kind kind() const { return kind_; }
    // The carried text (detail for UnexpectedPayload); empty for NotConnected and Cnc.
    const std::string& text() const { return text_; }
    std::string_view function() const { return function_; }
    EwCode code() const { return code_; }

    std::string display() const;

    friend bool operator==(const FocasError&, const FocasError&) = default;

private:
    FocasError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string_view function_;
    EwCode code_ = 0;
};

// One failed part of a combined read, kept as data.
struct ReadFailure {
    std::string message;
    std::optional<EwCode> code;

    static ReadFailure from_error(const FocasError& error);
    friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

}  // namespace kelm::focas
