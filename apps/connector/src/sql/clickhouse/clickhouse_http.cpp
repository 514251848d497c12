#include "sql/clickhouse/clickhouse_http.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base64.hpp"
#include "core/json_text_reader.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"

namespace kelm::clickhouse {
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

// The exception a server writes at the end of a body it had already
// answered 200 for (the query failed while its rows were streamed out):
// "Code: NNN. DB::Exception: ..." as the last line, or framed between
// "__exception__" lines by newer servers, or, by servers that write it in
// the output format, as a last row whose only member is "exception". None
// for a body that ends well.
bool is_exception_text(std::string_view text) {
    return text.starts_with("Code: ") && text.find("DB::Exception") != std::string_view::npos;
}

bool only_exception_member(const nlohmann::json& row) {
    return row.is_object() && row.size() == 1 && row.contains("exception");
}

// `line`, the body's last, as such an exception row. A result whose one
// column is named "exception" (a query of a failure log) has rows of that
// shape too: the last is the server's only after rows of another shape. A
// query failing before any row was sent is answered with an error status.
std::optional<std::string> exception_row(std::string_view body, std::string_view line) {
    if (!line.starts_with(R"({"exception")")) return std::nullopt;
    const auto row = nlohmann::json::parse(line, nullptr, false);
    if (!only_exception_member(row)) return std::nullopt;
    const auto& text = row.begin().value();
    if (!text.is_string() || !is_exception_text(text.get_ref<const std::string&>())) return std::nullopt;
    const std::string_view first = trim_ws(body.substr(0, body.find('\n')));
    if (first == line) return std::nullopt;
    const auto first_row = nlohmann::json::parse(first, nullptr, false);
    if (first_row.is_discarded() || only_exception_member(first_row)) return std::nullopt;
    return text.get<std::string>();
}

std::optional<std::string> trailing_exception(std::string_view body) {
    std::string_view rest = trim_ws(body);
    bool framed = false;
    for (int lines = 0; !rest.empty() && lines < 8; ++lines) {
        const auto nl = rest.rfind('\n');
        const std::string_view line = trim_ws(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
        rest = nl == std::string_view::npos ? std::string_view{} : trim_ws(rest.substr(0, nl));
        if (is_exception_text(line)) return std::string(line);
        if (!framed)
            if (auto row = exception_row(body, line)) return row;
        if (line == "__exception__") framed = true;
        // Past the last line only a framed exception is looked for.
        if (!framed) return std::nullopt;
    }
    return std::nullopt;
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

std::vector<std::string_view> json_each_row_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        const auto end = body.find('\n');
        const auto line = trim_ws(body.substr(0, end));
        body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<Result<nlohmann::json>> read_json_each_row(std::string_view body) {
    std::vector<Result<nlohmann::json>> lines;
    for (const auto line : json_each_row_lines(body)) {
        auto value = core::parse_json_text(line);
        if (!value) {
            core::module_logger("kelm_loom::adapters::clickhouse")
                ->debug("clickhouse: skipping unparseable row: {}", value.error().message);
            lines.push_back(std::unexpected(std::move(value.error())));
            continue;
        }
        lines.emplace_back(std::move(*value));
    }
    return lines;
}

std::vector<nlohmann::json> parse_json_each_row(std::string_view body) {
    std::vector<nlohmann::json> rows;
    for (auto& line : read_json_each_row(body)) {
        if (line) rows.push_back(std::move(*line));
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

Result<std::string> clickhouse_http_post(const net::HttpClient& client, const postgres::ClickHouseConfig& section,
                                         const std::string& url, const std::string& body,
                                         std::optional<std::chrono::milliseconds> timeout) {
    net::HttpRequest request;
    request.timeout = timeout;
    request.method = "POST";
    request.url = url;
    request.body = body;
    if (section.user && !section.user->empty() && section.password) {
        request.headers.emplace_back("Authorization",
                                     "Basic " + core::base64_encode(*section.user + ":" + *section.password));
    }
    const auto outcome = client.send(request);
    if (!outcome.response) {
        return fail(fmt::format("request failed: {}", outcome.detail.empty()
                                                          ? net::transport_failure_text(outcome.failure)
                                                          : outcome.detail));
    }
    const auto& r = *outcome.response;
    if (r.status < 200 || r.status > 299)
        return fail(fmt::format("HTTP {}: {}", net::status_text(r.status), core::trim_unicode(r.body)));
    // The rows before it are a cut result, never a whole one.
    if (const auto exception = trailing_exception(r.body))
        return fail(fmt::format("HTTP {}: {}", net::status_text(r.status), *exception));
    return r.body;
}

}  // namespace kelm::clickhouse
