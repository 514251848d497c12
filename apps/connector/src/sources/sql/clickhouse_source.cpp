#include "sources/sql/clickhouse_source.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base64.hpp"
#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "privacy/url_redaction.hpp"
#include "sources/sql/page_statements.hpp"
#include "sql/clickhouse/clickhouse_http.hpp"

namespace kelm::sources::sql {

using clickhouse::ClickHouseSettings;
using clickhouse::clickhouse_http_post;
using clickhouse::clickhouse_query_url;
using clickhouse::parse_json_each_row;
namespace {

constexpr const char* kClickHouseLog = "kelm_loom::adapters::clickhouse";

std::string normalise_query(std::string_view text) {
    auto q = core::trim_unicode(text);
    while (!q.empty() && q.back() == ';') q.remove_suffix(1);
    return std::string(core::trim_unicode(q));
}

// One exchange ends within this, the kill of a query that did not come back included.
constexpr std::chrono::milliseconds kExchangeDeadline{35'000};
// The most a kill is waited for.
constexpr std::chrono::milliseconds kKillLimit{5'000};

std::string new_query_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("kelm-{:016x}{:016x}", rng(), rng());
}

ClickHouseSettings url_settings(const postgres::ClickHouseConfig& section) {
    return {section.url, section.database};
}

// The answer of one request; a request that did not come back is killed on
// the server by its id, so that an abandoned query does not run on.
Result<std::string> post_query_text(const net::HttpClient& client, const postgres::ClickHouseConfig& section,
                                    const ClickHouseRunOptions& options, const std::string& body,
                                    std::vector<std::string> params = {}) {
    const auto id = new_query_id();
    if (options.read_only) params.insert(params.begin(), "readonly=1");
    params.push_back("query_id=" + id);
    const auto began = std::chrono::steady_clock::now();
    auto answer = clickhouse_http_post(client, section, clickhouse_query_url(url_settings(section), params), body);
    if (!answer) {
        if (answer.error().message.starts_with("request failed: ")) {
            // Within what is left of the exchange's deadline: a server that
            // never answered the query will not answer this either.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                kExchangeDeadline - (std::chrono::steady_clock::now() - began));
            // The id is ours (hex), never outside input.
            (void)clickhouse_http_post(client, section, clickhouse_query_url(url_settings(section)),
                                       fmt::format("KILL QUERY WHERE query_id = '{}' ASYNC", id),
                                       std::clamp(left, std::chrono::milliseconds(1), kKillLimit));
        }
        return std::unexpected(answer.error());
    }
    return answer;
}

Result<std::vector<nlohmann::json>> post_query(const net::HttpClient& client, const postgres::ClickHouseConfig& section,
                                               const ClickHouseRunOptions& options, const std::string& body) {
    auto answer = post_query_text(client, section, options, body);
    if (!answer) return std::unexpected(answer.error());
    return parse_json_each_row(*answer);
}

// The cursor of a line that does not parse (a text column holding bytes
// that are not UTF-8) read from its text: the row's cursor member is the
// last the query writes and is ClickHouse's own text of the cursor column.
std::optional<std::string> trailing_cursor(std::string_view line) {
    constexpr std::string_view kMember = "\"__kelm_cursor\":";
    const auto at = line.rfind(kMember);
    if (at == std::string_view::npos || !line.ends_with('}')) return std::nullopt;
    auto value = core::parse_json_text(line.substr(at + kMember.size(), line.size() - 1 - at - kMember.size()));
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The cursor a line that does not parse stands with in its page, when its
// own cannot be read from its text. The page
// is in cursor order, so the nearest readable row before it (or, at the
// page's start, after it) has the nearest value known; a wrong guess only
// holds rows back to be read again, never moves the walk past unread rows.
std::optional<std::string> stand_in_cursor(const ReadPosition& at,
                                           const std::vector<std::optional<std::string>>& cursors,
                                           const std::vector<bool>& readable, std::size_t i) {
    if (at.form == PageForm::within) return at.value;
    for (std::size_t k = i; k > 0; --k) {
        if (readable[k - 1]) return cursors[k - 1];
    }
    for (std::size_t k = i + 1; k < cursors.size(); ++k) {
        if (readable[k]) return cursors[k];
    }
    return std::nullopt;
}

Result<std::string> learn_cursor_type(const net::HttpClient& client, const postgres::ClickHouseConfig& section,
                                      const ClickHouseRunOptions& options, const std::string& query,
                                      const std::string& column) {
    auto rows = post_query(client, section, options, fmt::format("DESCRIBE TABLE ({}\n) FORMAT JSONEachRow", query));
    if (!rows) return std::unexpected(rows.error());
    const nlohmann::json* type = nullptr;
    bool found = false;
    for (const auto& r : *rows) {
        if (!r.is_object()) continue;
        const auto name = r.find("name");
        if (name == r.end() || !name->is_string() || name->get_ref<const std::string&>() != column) continue;
        found = true;
        if (const auto t = r.find("type"); t != r.end() && t->is_string()) type = &*t;
        break;
    }
    if (!found || !type) return fail(fmt::format("cursor_column '{}' not found in query result", column));
    std::string_view t = type->get_ref<const std::string&>();
    for (;;) {
        constexpr std::string_view kNullable = "Nullable(", kLow = "LowCardinality(";
        if (t.size() > kNullable.size() && t.starts_with(kNullable) && t.ends_with(')')) {
            t = t.substr(kNullable.size(), t.size() - kNullable.size() - 1);
        } else if (t.size() > kLow.size() && t.starts_with(kLow) && t.ends_with(')')) {
            t = t.substr(kLow.size(), t.size() - kLow.size() - 1);
        } else {
            break;
        }
    }
    const bool ok = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view(" '()+,-_").find(c) != std::string_view::npos;
    });
    if (!ok) return fail(fmt::format("unsupported cursor_column type '{}'", t));
    return std::string(t);
}

Result<std::vector<AckedRecord>> clickhouse_rows(const net::HttpClient& client,
                                                 const postgres::ClickHouseConfig& section, SqlQueryState& state,
                                                 const ClickHouseRunOptions& options) {
    const auto query = normalise_query(state.settings.query);
    std::vector<AckedRecord> out;
    if (!state.settings.cursor_column) {
        auto rows = post_query(client, section, options, query + "\nFORMAT JSONEachRow");
        if (!rows) return std::unexpected(rows.error());
        for (auto& r : *rows) out.push_back({row_record("clickhouse", state.settings, std::move(r)), std::nullopt});
        return out;
    }
    const auto& column = *state.settings.cursor_column;
    if (!is_sql_identifier(column)) return fail(fmt::format("invalid cursor_column '{}'", column));
    if (!state.cursor_type) {
        auto type = learn_cursor_type(client, section, options, query, column);
        if (!type) return std::unexpected(type.error());
        state.cursor_type = *type;
    }
    // Of the page read last: a walk hands on the first rows of its last page (a page read again hands on none).
    std::vector<std::optional<std::string>> unreadable;
    auto walked = walk_pages(
        "clickhouse", state, options.page_rows,
        [&](const ReadPosition& at) -> Result<std::vector<std::pair<nlohmann::json, std::optional<std::string>>>> {
            auto request = clickhouse_page_request(query, column, *state.cursor_type, at, options.page_rows);
            auto answer = post_query_text(client, section, options, request.body, std::move(request.params));
            if (!answer) return std::unexpected(answer.error());
            // A line that does not parse keeps its place, so that a full page still reads as full and the
            // rows after it that share its value are read on the next page.
            const auto texts = clickhouse::json_each_row_lines(*answer);
            auto lines = clickhouse::read_json_each_row(*answer);
            std::vector<std::optional<std::string>> cursors(lines.size());
            std::vector<bool> readable(lines.size());
            for (std::size_t i = 0; i < lines.size(); ++i) {
                readable[i] = lines[i].has_value();
                auto& r = lines[i];
                // A page of such lines alone would otherwise stand still.
                if (!r) cursors[i] = trailing_cursor(texts[i]);
                if (!r || !r->is_object()) continue;
                if (auto it = r->find("__kelm_cursor"); it != r->end()) {
                    if (it->is_string()) cursors[i] = it->get<std::string>();
                    r->erase(it);
                }
            }
            std::vector<std::pair<nlohmann::json, std::optional<std::string>>> page;
            page.reserve(lines.size());
            unreadable.clear();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (readable[i]) {
                    unreadable.emplace_back();
                    // Copied: a stand-in after it may still take it.
                    page.emplace_back(std::move(*lines[i]), cursors[i]);
                } else {
                    unreadable.emplace_back(lines[i].error().message);
                    page.emplace_back(nlohmann::json(),
                                      cursors[i] ? cursors[i] : stand_in_cursor(at, cursors, readable, i));
                }
            }
            return page;
        });
    if (!walked) return walked;
    return drop_unreadable(kClickHouseLog, state.settings.id, std::move(*walked), unreadable);
}

}  // namespace

std::vector<AckedRecord> run_clickhouse_query(const net::HttpClient& client, const postgres::ClickHouseConfig& section,
                                              SqlQueryState& state, const ClickHouseRunOptions& options) {
    state.last_run = std::chrono::steady_clock::now();
    return finish_run("clickhouse", kClickHouseLog, state, clickhouse_rows(client, section, state, options));
}

ClickHouseAdapter::ClickHouseAdapter(std::string name, postgres::ClickHouseConfig settings,
                                     std::vector<SqlQueryState> queries, net::HttpClientRef client,
                                     ClickHouseRunOptions options)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      queries_(std::move(queries)),
      client_(std::move(client)),
      options_(options) {}

Result<void> ClickHouseAdapter::start() {
    for (auto& q : queries_) reload_saved_cursor("clickhouse", q);
    core::module_logger(kClickHouseLog)
        ->info("ClickHouse adapter started ({} queries) → {}", queries_.size(),
               privacy::redact_url(settings_.url, false));
    return {};
}

Result<void> ClickHouseAdapter::stop() {
    for (auto& q : queries_) {
        q.connected = false;
        if (q.progress) q.progress->rewind();
    }
    return {};
}

std::vector<AckedRecord> ClickHouseAdapter::run(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<AckedRecord> out;
    for (auto& q : queries_) {
        if (!all && !query_due(q, now)) continue;
        for (auto& r : run_clickhouse_query(*client_, settings_, q, options_)) out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<AckedRecord>> ClickHouseAdapter::read_or_poll(bool read_all) {
    return run(read_all);
}
Result<Records> ClickHouseAdapter::poll() {
    return without_acks(run(false));
}
Result<Records> ClickHouseAdapter::read() {
    return without_acks(run(true));
}

std::optional<std::string> ClickHouseAdapter::schedule() const {
    if (queries_.empty()) return std::nullopt;
    return queries_.front().settings.schedule;
}

AdapterDescriptor ClickHouseAdapter::descriptor() const {
    return describe_adapter("clickhouse", name_, queries_);
}

std::vector<DeviceDescriptor> ClickHouseAdapter::device_descriptors() const {
    return describe_queries("clickhouse", queries_);
}

}  // namespace kelm::sources::sql
