// The push client's routes: its status snapshot, and the operators' handle
// on the push dead letters (list, send again, delete). Errors answer an
// object with `error` alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_types.hpp"
#include "core/record.hpp"
#include "http/http_message.hpp"
#include "iam/role.hpp"

namespace kelm::sinks::push_client {
class PushClient;
}

namespace kelm::api::routes {

class RouteMount;

// The body of replay and purge: no ids means every dead letter.
struct IdsBody {
    std::optional<std::vector<std::int64_t>> ids;

    // Empty or white space only: no ids. Otherwise one JSON value (an
    // object, or an array holding the fields in order) and nothing else.
    static Result<IdsBody> deserialize(std::string_view body);
};

// 500 {"error": message}: a failure of the dead-letter storage work.
ApiReply push_dead_error_reply(std::string message);

struct DeadLetterApi {
    // The status record's JSON text, keys in declaration order.
    static http::Response status(const sinks::push_client::PushClient& client);
    // `limit` absent: 100, 0 raised to 1, above 1000 cut to 1000. Payloads
    // are masked for a caller of the viewer role.
    static http::Response list(sinks::push_client::PushClient& client, std::optional<std::uint64_t> limit,
                               std::optional<std::uint64_t> offset, iam::Role caller);
    static ApiReply replay(sinks::push_client::PushClient& client, std::string_view body);
    static ApiReply purge(sinks::push_client::PushClient& client, std::string_view body);
};

void mount_push_client_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::IdsBody> {
    using C = api::routes::IdsBody;
    static constexpr std::string_view name = "IdsBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields = FieldList{field("ids", &C::ids)};
};

extern template Result<api::routes::IdsBody> read_value<api::routes::IdsBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
