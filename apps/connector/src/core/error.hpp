// Errors as values. Every fallible operation of the service returns
// Result<T>; the Error carries the plain English message users see, and for
// the HTTP API an optional status and machine-readable code.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kelm {

struct Error {
    // The message, complete: for JSON text it already ends with
    // " at line L column C".
    std::string message;
    // Dotted path of the failing value inside a document ("flow.nodes[3].id"),
    // empty at the root or when the reader does not track paths.
    std::string path;
    // Underlying causes, outermost first; `chain()` joins them after ": ".
    std::vector<std::string> causes;
    // HTTP status for API replies; 0 when the error is not an API error.
    int status = 0;
    // Optional machine-readable code of API conflict replies.
    std::string code;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // "path: message", or the message alone at the root.
    std::string with_path() const { return path.empty() ? message : path + ": " + message; }

    // The message followed by each cause, each after ": ".
    std::string chain() const {
        std::string out = message;
        for (const auto& c : causes) {
            out += ": ";
            out += c;
        }
        return out;
    }

    Error& caused_by(std::string cause) {
        causes.push_back(std::move(cause));
        return *this;
    }
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("...")` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace kelm
