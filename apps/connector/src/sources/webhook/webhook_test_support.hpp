// Webhook settings the webhook tests start from: one valid signature per
// scheme, with changes merged over it, and the hook around it.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

namespace kelm::sources::webhook::test_support {

inline nlohmann::json hmac(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s{{"scheme", "hmac_sha256"}, {"header", "X-Signature"}, {"secret", "${HOOK_SECRET}"}};
    s.update(extra);
    return s;
}
inline nlohmann::json doku(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s{{"scheme", "doku"}, {"client_id", "BRN-1"}, {"secret", "${secret:doku_key}"}};
    s.update(extra);
    return s;
}
inline nlohmann::json globaltix(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s{{"scheme", "globaltix"}, {"secret", "${ gt_secret }"}};
    s.update(extra);
    return s;
}
inline nlohmann::json hook(nlohmann::json signature, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json v{{"signature", std::move(signature)}};
    v.update(extra);
    return v;
}

}  // namespace kelm::sources::webhook::test_support

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace kelm::sources::webhook::test_support {

// Runs `openssl` on `data` (through a file) and returns its output with the
// trailing newline removed: the webhook senders of the tests sign with it,
// never with the service's own code.
inline std::string openssl_over(std::string_view data, const std::string& command) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("kelm-hook-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".bin");
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::string out;
    if (FILE* pipe = ::popen(("< '" + path.string() + "' " + command).c_str(), "r")) {
        std::array<char, 512> buf{};
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline std::string hex_of(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// HMAC-SHA-256 of `data` keyed with `key`, lower-case hex.
inline std::string openssl_hmac_hex(std::string_view key, std::string_view data) {
    auto out = openssl_over(data, "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex_of(key) + " -r");
    return out.substr(0, out.find(' '));
}
// The same MAC in padded standard base64.
inline std::string openssl_hmac_base64(std::string_view key, std::string_view data) {
    return openssl_over(
        data, "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex_of(key) + " -binary | openssl base64 -A");
}
// Base64 of the SHA-256 of `data`, the DOKU digest line's value.
inline std::string openssl_sha256_base64(std::string_view data) {
    return openssl_over(data, "openssl dgst -sha256 -binary | openssl base64 -A");
}

}  // namespace kelm::sources::webhook::test_support
