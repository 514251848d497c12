// Settings of the HTTP poll adapter (`adapters.http`) and of one polled
// endpoint, `HttpSource`. Sources added at run time arrive as JSON and read
// through the same declaration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::sources::http {

struct HttpSource {
    std::string id;
    std::optional<std::string> name;
    std::string url;
    std::uint64_t interval_ms = 10000;
    // Upper-cased before use; none means GET.
    std::optional<std::string> method;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Cron expression in UTC; one that does not parse leaves `interval_ms`.
    std::optional<std::string> schedule;
    bool operator==(const HttpSource&) const = default;
};

struct HttpAdapterConfig {
    bool enabled = false;
    std::vector<HttpSource> sources;
    bool operator==(const HttpAdapterConfig&) const = default;
};

}  // namespace kelm::sources::http

namespace kelm::core {

template <>
struct RecordInfo<sources::http::HttpSource> {
    using R = sources::http::HttpSource;
    static constexpr std::string_view name = "HttpSource";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),   field("name", &R::name),
        field("url", &R::url).required(), field("interval_ms", &R::interval_ms),
        field("method", &R::method),      field("headers", &R::headers),
        field("body", &R::body),          field("schedule", &R::schedule),
    };
};

template <>
struct RecordInfo<sources::http::HttpAdapterConfig> {
    using R = sources::http::HttpAdapterConfig;
    static constexpr std::string_view name = "HttpAdapterConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        // Unlike the other poll adapters, this one must say whether it runs.
        field("enabled", &R::enabled).required(),
        field("sources", &R::sources),
    };
};

extern template Result<sources::http::HttpSource> read_value<sources::http::HttpSource>(ValueSource&, NullPolicy);
extern template void write_value<sources::http::HttpSource>(JsonWriter&, const sources::http::HttpSource&);
extern template Result<sources::http::HttpAdapterConfig> read_value<sources::http::HttpAdapterConfig>(ValueSource&,
                                                                                                      NullPolicy);
extern template void write_value<sources::http::HttpAdapterConfig>(JsonWriter&,
                                                                   const sources::http::HttpAdapterConfig&);

}  // namespace kelm::core
