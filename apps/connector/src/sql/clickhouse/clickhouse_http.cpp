#include "sql/clickhouse/clickhouse_http.hpp"

#include <spdlog/spdlog.h>

#include "core/json_text_reader.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"

namespace kelm::sources::sql {
namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string_view trim_ws(std::string_view s) {
    const auto* ws = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

std::string percent_encode_unreserved(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string clickhouse_query_url(const ClickHouseSettings& settings, std::span<const std::string> extra) {
    std::vector<std::string> params;
    if (settings.database) params.push_back("database=" + percent_encode_unreserved(*settings.database));
    params.insert(params.end(), extra.begin(), extra.end());
    std::string_view base = settings.url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url.push_back('/');
    for (std::size_t i = 0; i < params.size(); ++i) {
        url.push_back(i == 0 ? '?' : '&');
        url += params[i];
    }
    return url;
}

std::vector<nlohmann::json> parse_json_each_row(std::string_view body) {
    std::vector<nlohmann::json> rows;
    while (!body.empty()) {
        const auto end = body.find('\n');
        const auto line = trim_ws(body.substr(0, end));
        body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
        if (line.empty()) continue;
        auto value = core::parse_json_text(line);
        if (!value) {
            core::module_logger("kelm_loom::adapters::clickhouse")
                ->debug("clickhouse: skipping unparseable row: {}", value.error().message);
            continue;
        }
        rows.push_back(std::move(*value));
    }
    return rows;
}

Result<std::string> encode_json_each_row(std::span<const sinks::SinkRow> rows) {
    std::string body;
    for (const auto& row : rows) {
        auto line = core::encode_record_json(row.record);
        if (!line) return fail("encode failed: " + line.error().message);
        body += *line;
        body.push_back('\n');
    }
    return body;
}

}  // namespace kelm::sources::sql
