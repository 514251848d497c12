// The error of every secret operation: the local secrets file, the secret
// providers and Vault, and the secrets API. Its kind decides the API status.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace kelm::secrets {

struct SecretError {
    enum class Kind {
        NotFound,     // no provider holds the value, or Vault answered 404
        Other,        // I/O, transport, protocol or data error
        NoMasterKey,  // the local store needs the master key and none is loaded
        Invalid,      // a malformed name, value or reference
    };
    Kind kind = Kind::Other;
    // Empty for NoMasterKey, which always reads the same.
    std::string message;

    static SecretError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static SecretError other(std::string m) { return {Kind::Other, std::move(m)}; }
    static SecretError no_master_key() { return {Kind::NoMasterKey, {}}; }
    static SecretError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }

    std::string text() const {
        if (kind == Kind::NoMasterKey) {
            return "the local secrets store needs KELM_MASTER_KEY (see `kelm-loom secret keygen`)";
        }
        return message;
    }

    // 404, 500, 409 or 400.
    int api_status() const {
        switch (kind) {
            case Kind::NotFound: return 404;
            case Kind::NoMasterKey: return 409;
            case Kind::Invalid: return 400;
            case Kind::Other: break;
        }
        return 500;
    }

    Error to_error() const {
        Error e(text());
        e.status = api_status();
        return e;
    }

    bool operator==(const SecretError&) const = default;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

}  // namespace kelm::secrets
