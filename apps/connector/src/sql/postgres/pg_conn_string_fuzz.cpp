// Fuzz target for the PostgreSQL connection settings as configured: any
// `postgres.url` either gives its TLS request and the connection string left
// for the reader, or fails with a message that names the section; the reader
// either gives settings or fails as "invalid connection string: ..."; a
// decoded URL parameter is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "sql/postgres/pg_conn_string.hpp"
#include "sql/postgres/pg_url_params.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "pg_conn_string_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void read_conn_string(std::string_view text) {
    auto settings = kelm::postgres::parse_pg_conn_string(text);
    if (!settings && !settings.error().message.starts_with("invalid connection string: "))
        fault("unnamed reader failure", settings.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::postgres;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_conn_string(text);
    if (!kelm::core::is_valid_utf8(percent_decode_param(text))) fault("decoded parameter is not UTF-8", text);

    PostgresConfig section;
    section.url = std::string(text);
    auto tls = merge_tls_settings(section);
    if (!tls) {
        const auto& m = tls.error().message;
        if (!m.starts_with("postgres.url: ") && !m.starts_with("postgres: ")) fault("unnamed URL failure", m);
        return 0;
    }
    if (tls->client_cert.has_value() != tls->client_key.has_value()) fault("client certificate without its key", text);
    read_conn_string(tls->conn_string);
    return 0;
}
