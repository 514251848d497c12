// Fuzz target for the token endpoint's reply as the sign-in callback and
// the session refresh read it: any body either gives no JSON or a reply
// whose access-token lifetime lies between 30 seconds and one day.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "iam/oidc/token_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto body = kelm::core::parse_json_text(text);
    if (!body) return 0;
    const auto reply = kelm::iam::read_token_reply(*body);
    if (reply.lifetime_ms < 30'000 || reply.lifetime_ms > 86'400'000) {
        std::fprintf(stderr, "token_reply_fuzz: lifetime %lld ms out of bounds\n",
                     static_cast<long long>(reply.lifetime_ms));
        std::abort();
    }
    return 0;
}
