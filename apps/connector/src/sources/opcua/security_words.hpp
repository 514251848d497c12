// OPC UA security policy and message security mode words, shared by the OPC
// UA client settings and the built-in server. Operators write them in many
// spellings (Basic256Sha256, basic-256-sha-256, "Sign And Encrypt"), so both
// families compare after normalising: blanks, "-" and "_" removed, ASCII
// letters folded to lower case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::sources::opcua {

enum class SecurityPolicy : std::uint8_t {
    none,
    basic128rsa15,
    basic256,
    basic256sha256,
    aes128sha256rsaoaep,
    aes256sha256rsapss,
};

enum class SecurityMode : std::uint8_t { none, sign, sign_and_encrypt };

// `text` with every Unicode blank, "-" and "_" removed and ASCII letters
// lowered; other bytes are kept as they are.
std::string normalize_security_word(std::string_view text);

// The policy or mode a text names after normalising, or none for any other
// text (an empty text included: what an empty value means is the caller's
// rule).
std::optional<SecurityPolicy> parse_security_policy(std::string_view text);
std::optional<SecurityMode> parse_security_mode(std::string_view text);

// The normalised word of a policy or mode ("basic256sha256", "signandencrypt").
std::string_view security_policy_word(SecurityPolicy policy);
std::string_view security_mode_word(SecurityMode mode);

}  // namespace kelm::sources::opcua
