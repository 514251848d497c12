// Secret references as they appear in settings (`${secret:name}`,
// `${secret:vault:path#key}`), and the error kinds every secret operation
// shares, carried in Error::status as the secrets API answers them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/provider_settings.hpp"

namespace kelm::secrets {

// The kinds of a secret error, by the status the API gives them.
inline constexpr int kSecretNotFound = 404;
inline constexpr int kSecretOther = 500;
inline constexpr int kSecretNoMasterKey = 409;
inline constexpr int kSecretInvalid = 400;

inline constexpr std::string_view kNoMasterKeyMessage =
    "the local secrets store needs KELM_MASTER_KEY (see `kelm-loom secret keygen`)";

Error secret_error(int kind, std::string message);
inline Error secret_not_found(std::string message) {
    return secret_error(kSecretNotFound, std::move(message));
}
inline Error secret_other(std::string message) {
    return secret_error(kSecretOther, std::move(message));
}
inline Error secret_invalid(std::string message) {
    return secret_error(kSecretInvalid, std::move(message));
}
inline Error secret_no_master_key() {
    return secret_error(kSecretNoMasterKey, std::string(kNoMasterKeyMessage));
}

std::string_view provider_word(SecretProviderKind kind);  // "local" / "vault"

struct SecretRef {
    std::string name;
    std::optional<std::string> key;
    std::optional<SecretProviderKind> provider;

    // The reference text ("secret:..."), white space around it ignored;
    // nothing when it breaks the grammar.
    static std::optional<SecretRef> parse(std::string_view text);

    // secret 'vault:erp/netsuite#token'
    std::string display() const;
    // NAME, or NAME#KEY: the provider prefix is not part of it.
    std::string cache_key() const;

    bool operator==(const SecretRef&) const = default;
};

// True when the whole text, white space around it ignored, is one "${...}"
// whose inside is a reference SecretRef::parse accepts ("${secret:db}",
// "${ secret:vault:erp#password }"); nothing may stand before or after it.
bool is_secret_placeholder(std::string_view text);

// Every reference text ("secret:..." inside "${...}") of `text`, in order,
// duplicates included, unparsed.
std::vector<std::string> secret_refs_in(std::string_view text);

// 1 to 128 bytes of ASCII letters, digits and - . / _, not starting with "/"
// and without "..".
bool is_valid_secret_ref_name(std::string_view name);

}  // namespace kelm::secrets
