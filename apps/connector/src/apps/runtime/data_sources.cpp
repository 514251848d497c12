/*
 * Reads one named source of an app for one caller and returns the reply as JSON. data_source finds
 * the source, compares the caller's role with the one it needs, builds the template context and
 * picks a reader by the source's `type`. A reader hands its store call to on_pool, or awaits a
 * flow, and gives back a DataPage or an error. Records and lookup tables are paged by their
 * stores, while events, flow rows and live readings are fetched first and then paged through
 * `listed`. Types without a reader here go to the `more_sources` hook.
 */
#include "apps/runtime/data_sources.hpp"

#include <algorithm>
#include <exception>
#include <regex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/records/app_record_store.hpp"
#include "apps/runtime/flow_call.hpp"
#include "apps/runtime/json_members.hpp"
#include "apps/runtime/on_pool.hpp"
#include "core/blocking_call.hpp"
#include "events/event_store.hpp"
#include "lookups/lookup_store.hpp"
#include "privacy/masking.hpp"

namespace kelm::apps::runtime {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using records::AppErrorKind;
using Outcome = std::expected<DataPage, AppError>;

// Both the default and the ceiling of an events source: a `limit` of 20 reads 20 events, while
// 9000 or no limit reads 500.
constexpr std::uint64_t kMaxEvents = 500;
// Asked for before the machine filter runs, so that filter picks from this batch and a machine
// outside it gives no row.
constexpr std::uint64_t kLiveReadings = 500;


// Null and "" mean that a filter is not set. 0, false and an empty array are values and are not
// skipped.
bool skipped_filter_value(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Some text inside `value` holds an expression whose first step is `user`.
bool reads_user(const json& value) {
    // Works on the template before evaluation, because the evaluated value no longer shows where
    // it came from. `${user.name}` counts, while `${input.user}` does not: its first step is
    // `input`.
    if (value.is_string()) {
        auto parts = parse_app_template(value.get_ref<const std::string&>());
        if (!parts) return false;
        for (const auto& part : *parts) {
            const auto* expr = std::get_if<AppTemplateExpr>(&part);
            if (expr == nullptr) continue;
            // The first step is a variant that may hold something other than a name; get_if then
            // gives null and the part is passed over.
            const auto* root = std::get_if<std::string>(&expr->path.front());
            if (root != nullptr && *root == "user") return true;
        }
        return false;
    }
    if (value.is_array() || value.is_object()) {
        // One use at any depth is enough: {"a": ["x", "${user.name}"]} counts as reading `user`.
        // Object keys are not looked at.
        for (const auto& inner : value)
            if (reads_user(inner)) return true;
    }
    return false;
}

// Search, sort and page stay as they were. The filters become {} rather than null, which keeps the
// rule that they are an object.
records::AppListRequest without_filters(const records::AppListRequest& request) {
    records::AppListRequest copy = request;
    copy.filters = json::object();
    return copy;
}

// The total comes from app_list_sort and not from the size of the returned page. Record and meta
// start absent, for the caller to fill in.
DataPage listed(std::vector<json>&& rows, const records::AppListRequest& request) {
    auto page = records::app_list_sort(std::move(rows), request);
    return DataPage{std::move(page.rows), std::nullopt, std::nullopt, page.total};
}

asio::awaitable<Outcome> collection_kind(const RuntimeEnv& env, const json& source, const json& context,
                                         const DataReq& req, std::string app_id) {
    records::RecordQuery query;
    query.app = std::move(app_id);
    query.coll = text_or(source, "collection");
    auto filters = collection_filters(source, context, req.list.filters);
    // No value here means that a filter reading `user` had nothing to compare. The answer is a
    // successful empty page, given before the store is opened; going on without that filter would
    // widen the read.
    if (!filters) co_return DataPage{{}, json{{"count", 0}}, std::nullopt, 0};
    query.filters = std::move(*filters);
    // A request sort replaces the source's order as a whole. Its direction is matched in any
    // letter case, so "DESC" sorts downwards, while the source's own `dir` must be exactly "desc".
    // Other directions sort upwards.
    if (req.list.sort) {
        query.sort = req.list.sort->field;
        std::string dir = req.list.sort->dir;
        std::ranges::transform(dir, dir.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        query.desc = dir == "desc";
    } else if (const json& order = member_of(source, "order"); member_of(order, "field").is_string()) {
        query.sort = member_of(order, "field").get<std::string>();
        query.desc = member_of(order, "dir") == "desc";
    }
    query.search = req.list.q;
    const PageWindow window = page_window(req.list);
    query.limit = window.limit;
    query.offset = window.offset;
    auto store = env.records ? env.records() : nullptr;
    if (!store) co_return std::unexpected(AppError::of(AppErrorKind::Internal, "the app records are not open"));
    // The work owns its store handle and query, so it needs nothing from this coroutine's frame
    // while it runs.
    auto work = [store, query = std::move(query)]() -> Outcome {
        auto page = store->query(query);
        if (!page) return std::unexpected(records::record_error_to_app_error(page.error()));
        return DataPage{std::move(page->records), json{{"count", page->total}}, std::nullopt, page->total};
    };
    co_return co_await on_pool(env, std::move(work));
}

asio::awaitable<Outcome> lookup_kind(const RuntimeEnv& env, const json& source, const DataReq& req) {
    auto store = env.lookups ? env.lookups() : nullptr;
    if (!store) co_return std::unexpected(AppError::of(AppErrorKind::Internal, "the lookup tables are not open"));
    const PageWindow window = page_window(req.list);
    // Only the search text and the page window are passed on; a sort or filter in the request has
    // no effect on a lookup source.
    auto work = [store, table = text_or(source, "table"), q = req.list.q, window]() -> Outcome {
        std::optional<std::string_view> search;
        // The view points into the work's own copy of the text, which outlives the query call.
        if (q) search = *q;
        auto page = store->query_entries(table, search, window.limit, window.offset);
        if (!page) return std::unexpected(AppError::of(AppErrorKind::Internal, page.error().chain()));
        DataPage out;
        for (auto& entry : page->entries) {
            json row = json::object();
            for (auto& [name, value] : entry.values) row[name] = std::move(value);
            // Set after the entry's own values, so that a column named `key` or `updated_at`
            // cannot hide the real one. An entry "a" with the value {"key": "spoof"} still comes
            // out with key "a".
            row["key"] = entry.key;
            row["updated_at"] = entry.updated_at;
            out.rows.push_back(std::move(row));
        }
        out.total = page->total;
        out.record = json{{"count", page->total}};
        return out;
    };
    co_return co_await on_pool(env, std::move(work));
}

asio::awaitable<Outcome> events_kind(const RuntimeEnv& env, const json& source, const json& context,
                                     const DataReq& req) {
    const json& filters = req.list.filters;
    events::EventQuery query;
    query.type = app_field_lookup_or(source, "event_type", context, filters, "type");
    query.subject = app_field_lookup_or(source, "subject", context, filters, "subject");
    query.source = app_field_lookup_or(source, "source", context, filters, "source");
    query.correlation_id = value_as_text(member_of(filters, "correlation_id"));
    // Each name is paired with the query field it fills. A missing date leaves that side open, and
    // the first unreadable one ends the request before the store is opened.
    for (auto [name, bound] : {std::pair{"from", &query.from}, std::pair{"to", &query.to}}) {
        auto text = value_as_text(member_of(filters, name));
        if (!text) continue;
        auto at = parse_app_date(*text);
        if (!at) co_return std::unexpected(std::move(at.error()));
        *bound = *at;
    }
    const json& limit = member_of(source, "limit");
    // A limit that is negative, fractional or not a number is not unsigned and falls back to 500.
    // The clamp then raises 0 to 1.
    query.limit = std::clamp<std::uint64_t>(limit.is_number_unsigned() ? limit.get<std::uint64_t>() : kMaxEvents, 1,
                                            kMaxEvents);
    auto stores = env.events;
    // The filters have already been turned into the query. Names such as `from` and `to` are
    // bounds on time and not members of a row, so the listing step must not apply them again.
    auto work = [stores, query = std::move(query), list = without_filters(req.list)]() -> Outcome {
        auto store = stores ? stores() : nullptr;
        if (!store) return std::unexpected(AppError::of(AppErrorKind::Internal, "event history is not open"));
        auto events = store->query(query);
        if (!events) return std::unexpected(AppError::of(AppErrorKind::Internal, events.error().chain()));
        // Comes before `listed`, so the steps after it see redacted values only.
        for (auto& event : *events) privacy::redact_value(event);
        return listed(std::move(*events), list);
    };
    co_return co_await on_pool(env, std::move(work));
}

asio::awaitable<Outcome> flow_kind(const RuntimeEnv& env, const json& app, const json& source, const json& context,
                                   const DataReq& req, const std::string& source_name,
                                   const iam::Identity& who) {
    std::string name = source_name;
    iam::Identity caller = who;
    // A source that names no flow runs the flow of its own name.
    std::string flow = member_of(source, "flow").is_string() ? member_of(source, "flow").get<std::string>() : name;
    // With `params` in the source, the request's input reaches the flow only through the templates
    // that read it. Without them the input is passed whole.
    json params = source.contains("params") ? eval_app_template(source.at("params"), context) : req.input;
    const json& wait = member_of(source, "wait_ms");
    const std::uint64_t wait_ms = wait.is_number_unsigned() ? wait.get<std::uint64_t>() : kDefaultFlowWaitMs;
    // Unlike a missing record or lookup store, a missing executor is not refused here: null is
    // handed on to call_app_flow.
    auto executor = env.executor ? env.executor() : nullptr;
    // Named copies: GCC 12 mis-moves temporaries handed by value inside a
    // co_await expression.
    json app_copy = app;
    AuditSet no_audit;
    auto called = co_await call_app_flow(std::move(executor), std::move(app_copy), std::move(flow), std::move(name),
                                         std::move(params), wait_ms, std::move(caller), std::move(no_audit));
    if (!called) co_return std::unexpected(std::move(called.error()));
    // A flow that outlasts the wait is answered through the error path, with status 202, because
    // there is no page to build yet.
    if (called->pending) {
        auto pending = AppError::flow_failed("pending", 202, "the flow is still running");
        co_return std::unexpected(std::move(pending));
    }
    // The reply's record is an object even when the flow gives none or a bare value: no record
    // becomes {}, and 5 becomes {"value": 5}.
    json data = json::object();
    if (called->record) {
        if (called->record->is_object()) {
            data = std::move(*called->record);
        } else {
            data = json{{"value", std::move(*called->record)}};
        }
    }
    std::vector<json> rows;
    // `rows` wins over `items` when it is an array. With neither, the page has no rows but still
    // carries the record.
    const json& listed_rows = member_of(data, "rows").is_array() ? member_of(data, "rows") : member_of(data, "items");
    if (listed_rows.is_array()) rows.assign(listed_rows.begin(), listed_rows.end());
    DataPage page = listed(std::move(rows), req.list);
    // Moved last, since `listed_rows` may refer into it. The rows were copied out, so the record
    // keeps the flow's full list while the page's rows are cut to the window.
    page.record = std::move(data);
    co_return page;
}

asio::awaitable<Outcome> live_kind(const RuntimeEnv& env, const json& source, const DataReq& req) {
    json machines = json::array();
    // Entries that are not strings are dropped: ["m1", 5] becomes ["m1"]. An empty result means no
    // machine filter at all.
    if (const json& listed_machines = member_of(source, "machines"); listed_machines.is_array())
        for (const auto& m : listed_machines)
            if (m.is_string()) machines.push_back(m);
    auto work = [latest = env.latest_readings, machines, list = req.list]() -> Outcome {
        std::vector<json> readings;
        // A failing or missing store is no rows, never an error.
        if (latest)
            if (auto read = latest(kLiveReadings)) readings = std::move(*read);
        if (!machines.empty()) {
            // A reading without a text `machine.id` cannot be matched to a listed machine, so it
            // goes too.
            std::erase_if(readings, [&](const json& reading) {
                const json& id = records::dotted_path_value(reading, "machine.id");
                return !id.is_string() || std::ranges::find(machines, id) == machines.end();
            });
        }
        DataPage page = listed(std::move(readings), list);
        // Reports the list as it was applied, without the dropped entries.
        page.meta = json{{"live", true}, {"machines", machines}};
        return page;
    };
    co_return co_await on_pool(env, std::move(work));
}

}  // namespace

std::expected<core::Instant, AppError> parse_app_date(std::string_view text) {
    if (auto at = core::parse_rfc3339_strict(text)) return *at;
    // Checks the shape alone; the strict parser below still decides whether the day is valid.
    // "2026-03-02" becomes "2026-03-02T00:00:00Z", so a day given as `to` means its start, not its
    // end.
    static const std::regex kDay(R"(\d{4}-\d{2}-\d{2})");
    if (std::regex_match(text.begin(), text.end(), kDay)) {
        if (auto at = core::parse_rfc3339_strict(std::string(text) + "T00:00:00Z")) return *at;
    }
    return std::unexpected(
        AppError::of(AppErrorKind::Invalid, fmt::format("'{}' is not a date (RFC 3339 or YYYY-MM-DD)", text)));
}

std::optional<std::vector<std::pair<std::string, json>>> collection_filters(const json& source, const json& context,
                                                                            const json& request_filters) {
    std::vector<std::pair<std::string, json>> filters;
    std::vector<std::string> bound;
    if (const json& own = member_of(source, "filter"); own.is_object()) {
        for (const auto& [name, value] : own.items()) {
            json evaluated = eval_app_template(value, context);
            // Asks the unevaluated template, and comes before the skip below: for a filter that
            // reads `user`, an empty value must end the whole read instead of dropping the filter.
            if (reads_user(value)) {
                // Skipping it, or leaving it to the store, which skips what it
                // cannot compare, would show the caller everyone's records.
                if (skipped_filter_value(evaluated) || evaluated.is_structured()) return std::nullopt;
                // Remembered so that the request loop ignores a filter of this name.
                bound.push_back(name);
            }
            if (skipped_filter_value(evaluated)) continue;
            filters.emplace_back(name, std::move(evaluated));
        }
    }
    if (request_filters.is_object()) {
        // Request names are unique, so only source pairs can share one: drop those in one pass, then append.
        std::vector<std::pair<const std::string*, const json*>> requested;
        std::unordered_set<std::string_view> replaced;
        for (const auto& [name, value] : request_filters.items()) {
            // An empty request value does not clear the source's filter: {"state": null} leaves
            // `state` as the source has it.
            if (skipped_filter_value(value) || std::ranges::find(bound, name) != bound.end()) continue;
            // Pointers and views into `request_filters`, which must stay unchanged until the
            // copies are made below.
            requested.emplace_back(&name, &value);
            replaced.insert(name);
        }
        // Must run before the append, or it would remove the new pairs as well. With kind=a and
        // state=open, a request for kind=b leaves state=open, kind=b.
        std::erase_if(filters, [&](const auto& pair) { return replaced.contains(pair.first); });
        for (const auto& [name, value] : requested) filters.emplace_back(*name, *value);
    }
    return filters;
}

asio::awaitable<std::expected<json, AppError>> data_source(RuntimeEnv env, json app, std::string name, DataReq req,
                                                           iam::Identity caller) {
    const json& source = member_of(app_sources(app), name);
    if (!app_sources(app).contains(name))
        co_return std::unexpected(AppError::of(AppErrorKind::NotFound, fmt::format("no source '{}'", name)));
    // A source for which no role can be worked out needs an admin. The comparison relies on the
    // roles being ordered from least to most powerful.
    const iam::Role required = app_source_role(app, name).value_or(iam::Role::Admin);
    if (caller.role < required)
        co_return std::unexpected(AppError::forbidden(fmt::format("source '{}'", name), required, caller.role));
    const std::string app_id = app_id_of(app);
    // Built only after the role check, so no template is evaluated for a caller who is refused.
    const json context = app_template_context(req.input, caller, app_id, app_slug_of(app));
    const std::string kind = text_or(source, "type");

    Outcome page;
    if (kind == "collection") {
        page = co_await collection_kind(env, source, context, req, app_id);
    } else if (kind == "lookup") {
        page = co_await lookup_kind(env, source, req);
    } else if (kind == "events") {
        page = co_await events_kind(env, source, context, req);
    } else if (kind == "flow") {
        page = co_await flow_kind(env, app, source, context, req, name, caller);
    } else if (kind == "live") {
        page = co_await live_kind(env, source, req);
    } else {
        // Stays empty when there is no hook or when the hook does not know the type; both end as
        // an unknown source type. A failure inside a known type is a value here and is passed on
        // as its own error.
        std::optional<Outcome> more;
        if (env.more_sources) {
            // Named copies again, following the rule given in flow_kind.
            std::string kind_copy = kind;
            json source_copy = source;
            json context_copy = context;
            DataReq req_copy = req;
            iam::Identity caller_copy = caller;
            more = co_await env.more_sources(std::move(kind_copy), std::move(source_copy), std::move(context_copy),
                                             std::move(req_copy), std::move(caller_copy));
        }
        if (!more)
            co_return std::unexpected(
                AppError::of(AppErrorKind::Internal, fmt::format("unknown source type '{}'", kind)));
        page = std::move(*more);
    }
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return data_reply(std::move(*page), req.list);
}

}  // namespace kelm::apps::runtime
