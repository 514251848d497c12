/*
 * Turns a token endpoint's JSON into a TokenReply by way of a private record whose members are
 * read leniently. The record's description names the reader for each key, read_token_reply runs
 * it, and whatever is absent leaves the default in the result.
 */
#include "iam/oidc/token_reply.hpp"

#include <algorithm>

#include "core/record.hpp"
#include "core/record_lenient.hpp"

namespace kelm::iam {
namespace {

struct TokenReplyRecord {
    core::Lenient<std::string> id_token;
    core::Lenient<std::string> refresh_token;
    core::Lenient<std::int64_t> expires_in;
};

constexpr std::int64_t kMinTokenLifetimeSecs = 30;
constexpr std::int64_t kMaxTokenLifetimeSecs = 86'400;

std::optional<std::string> text_of(const core::Lenient<std::string>& member) {
    const std::string* text = member.get();
    return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

}  // namespace
}  // namespace kelm::iam

namespace kelm::core {
// The specialization has to sit in kelm::core and come before read_token_reply, whose
// read_json_value call uses it.
template <>
struct RecordInfo<iam::TokenReplyRecord> {
    using R = iam::TokenReplyRecord;
    static constexpr std::string_view name = "TokenReply";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("id_token", &R::id_token).reader(read_lenient_string),
                                                 field("refresh_token", &R::refresh_token).reader(read_lenient_string),
                                                 field("expires_in", &R::expires_in).reader(read_lenient_i64)};
};
}  // namespace kelm::core

namespace kelm::iam {

TokenReply read_token_reply(const nlohmann::json& reply) {
    TokenReply out;
    const auto record = core::read_json_value<TokenReplyRecord>(reply);
    // A reply that is not an object ends here, with both tokens absent and the one-hour default.
    if (!record) return out;
    out.id_token = text_of(record->id_token);
    out.refresh_token = text_of(record->refresh_token);
    // Clamping before multiplying keeps the product in range: 9223372036854775807 seconds becomes
    // 86400, then 86'400'000 ms.
    if (const std::int64_t* secs = record->expires_in.get())
        out.lifetime_ms = std::clamp(*secs, kMinTokenLifetimeSecs, kMaxTokenLifetimeSecs) * 1000;
    return out;
}

}  // namespace kelm::iam
