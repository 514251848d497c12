/*
 * Builds the health answer as one JSON document from the store's rows, its routes and its open
 * incidents. The store is flushed first, then each scope's buckets are streamed once into totals
 * and series, from which the figures of a row are made. Flows with rows come first, followed by
 * flows that have a target but no rows. A failed flush or read ends the computation with its
 * error, so there is no partial answer. ordered_json keeps insertion order, so objects filled by
 * hand must be assigned in byte order of their keys.
 */
#include "insight/sla/sla_health.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "insight/sla/sla_json.hpp"

namespace kelm::insight {
namespace {

// The sorted keys of a figures object carried over as they are.
nlohmann::ordered_json keep_order(const nlohmann::json& sorted) {
    // nlohmann::json iterates its keys sorted and ordered_json keeps them as inserted, so copying
    // key by key yields sorted output at each level of nesting.
    if (sorted.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [k, v] : sorted.items()) out[k] = keep_order(v);
        return out;
    }
    if (sorted.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& v : sorted) out.push_back(keep_order(v));
        return out;
    }
    if (sorted.is_number_float()) return sorted.get<double>();
    // is_number_integer() is also true for unsigned values, so this test must come before it; a
    // count above the signed range would otherwise turn negative.
    if (sorted.is_number_unsigned()) return sorted.get<std::uint64_t>();
    if (sorted.is_number_integer()) return sorted.get<std::int64_t>();
    if (sorted.is_string()) return sorted.get<std::string>();
    if (sorted.is_boolean()) return sorted.get<bool>();
    return nullptr;
}

// The shared target form keeps the order its fields are listed in; here it
// goes out sorted like every other map of the answer.
nlohmann::ordered_json sorted_target(const std::optional<pipeline::model::SlaTarget>& target) {
    // The detour through nlohmann::json does the sorting: success_rate, min_requests comes out as
    // min_requests, success_rate. An absent target stays null.
    return keep_order(nlohmann::json(sla_target_to_json(target)));
}

std::string display_name(const InsightRoutes& routes, const std::string& flow_id) {
    const InsightFlow* flow = routes.flow(flow_id);
    return flow != nullptr && !flow->name.empty() ? flow->name : flow_id;
}

}  // namespace

std::optional<InsightRange> parse_insight_range(std::string_view range) {
    // Each pair is window and bucket width in minutes, giving between 56 buckets ("7d", 10080 /
    // 180) and 96 ("24h", 1440 / 15).
    static constexpr std::pair<std::string_view, InsightRange> kRanges[] = {
        {"1h", {60, 1}},        {"6h", {360, 5}},       {"24h", {1440, 15}},
        {"7d", {10080, 180}},   {"30d", {43200, 720}},  {"90d", {129600, 1440}},
    };
    for (const auto& [text, r] : kRanges)
        if (text == range) return r;
    return std::nullopt;
}

Result<nlohmann::ordered_json> compute_sla_health(InsightStore& store, std::string_view range, std::int64_t now_ms) {
    const auto parsed = parse_insight_range(range);
    if (!parsed) return fail(std::string(kUnknownRange));
    // Calls that are recorded but not yet written would be missing from the reads below.
    if (auto flushed = store.flush(); !flushed) return std::unexpected(std::move(flushed.error()));

    const SlaConfig& settings = store.settings();
    // The cast comes before the multiplication because 90 days are 129600 * 60000 = 7776000000 ms,
    // more than 32 bits hold.
    const std::int64_t from = now_ms - static_cast<std::int64_t>(parsed->window_minutes) * 60'000;
    // The end is exclusive, so the extra minute takes in a row stamped exactly at now.
    const std::int64_t end = now_ms + 60'000;
    // Minute rows serve as long as they reach back to the start of the range. With 48 hours kept,
    // "24h" reads minutes and "7d" reads hours; a start exactly at the limit still reads minutes.
    const bool hours = from < now_ms - static_cast<std::int64_t>(settings.minute_retention_hours) * 3'600'000;
    const Resolution res = hours ? Resolution::Hour : Resolution::Minute;
    // A step can't be finer than the rows: "24h" asks for 15 minutes, but on hour rows it becomes
    // one hour.
    const std::int64_t step =
        std::max<std::int64_t>(hours ? 3'600'000 : 60'000, static_cast<std::int64_t>(parsed->bucket_minutes) * 60'000);

    // Fetched once, so that names and targets throughout the answer come from the same table.
    const auto routes = store.routes();
    auto incidents = store.open_incidents();
    if (!incidents) return std::unexpected(std::move(incidents.error()));

    // The store-wide window, also for flows whose target sets its own.
    auto recent = store.range_totals(Resolution::Minute, BucketScope::Flow,
                                     now_ms - static_cast<std::int64_t>(settings.window_minutes) * 60'000, end);
    if (!recent) return std::unexpected(std::move(recent.error()));
    // Used only to tell "ok" from "idle"; a flow without an entry had no run in the window.
    std::map<std::string, std::uint64_t, std::less<>> recent_requests;
    for (const auto& t : *recent) recent_requests[t.key] = t.requests;

    // Each scope's rows are read once, folded into its totals and sparklines
    // as they come: a range of many flows is never held whole.
    const SlaFiguresContext ctx{res, from, end, step};
    const auto fold = [&](BucketScope scope, KeyTotals& totals, SlaSeries& sparklines) {
        return store.each_bucket(res, scope, from, end, [&](const Bucket& row) {
            totals.add(row);
            sparklines.add(row);
        });
    };
    KeyTotals flow_totals;
    SlaSeries flow_series(ctx);
    if (auto read = fold(BucketScope::Flow, flow_totals, flow_series); !read)
        return std::unexpected(std::move(read.error()));
    nlohmann::ordered_json flows = nlohmann::ordered_json::array();
    std::set<std::string, std::less<>> seen;
    for (const auto& total : flow_totals.take()) {
        auto figures = sla_figures_json(ctx, flow_series, total);
        const InsightFlow* flow = routes->flow(total.key);
        figures["name"] = flow != nullptr && !flow->name.empty() ? flow->name : total.key;
        const bool breach = std::any_of(incidents->begin(), incidents->end(),
                                        [&](const Incident& i) { return i.flow == total.key; });
        std::string state;
        // An open incident outranks the other states, so a flow reads as breach until the incident
        // closes, whatever its figures over the range say.
        if (breach) {
            state = "breach";
        } else if (flow == nullptr || !flow->sla) {
            state = "no_target";
        } else {
            const std::uint64_t least = flow->sla->min_requests.value_or(settings.min_requests);
            const auto it = recent_requests.find(total.key);
            // One recent run against a least count of 2 is idle. A flow with no recent run is idle
            // even if its least count is 0, because absence is tested separately.
            state = it == recent_requests.end() || it->second < least ? "idle" : "ok";
        }
        nlohmann::ordered_json row = keep_order(figures);
        row["sla"] = sorted_target(flow != nullptr ? flow->sla : std::nullopt);
        row["state"] = state;
        seen.insert(total.key);
        flows.push_back(std::move(row));
    }
    for (const auto& flow : routes->flows) {
        // A flow with neither rows nor target gets no row at all. The ones added here keep the
        // order of the routes.
        if (!flow.sla || seen.contains(flow.id)) continue;
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        // Availability is a float, so it prints as 100.0, while the zeros are integers and print
        // as 0.
        row["availability"] = 100.0;
        for (const char* zero : {"avg_ms", "errors"}) row[zero] = 0;
        row["key"] = flow.id;
        row["max_ms"] = 0;
        row["name"] = flow.name;
        for (const char* zero : {"p50_ms", "p95_ms", "p99_ms", "requests", "retries"}) row[zero] = 0;
        // Pairs that start with a string make this list an object. `start` is null because no
        // bucket fixes a first point.
        row["series"] = {{"errors", nlohmann::ordered_json::array()},
                         {"p95_ms", nlohmann::ordered_json::array()},
                         {"requests", nlohmann::ordered_json::array()},
                         {"start", nullptr},
                         {"step_ms", step}};
        row["sla"] = sorted_target(flow.sla);
        // Fixed for a flow without rows, also when it has an open incident; that one appears under
        // incidents_open.
        row["state"] = "idle";
        flows.push_back(std::move(row));
    }

    nlohmann::ordered_json systems = nlohmann::ordered_json::array();
    KeyTotals system_totals;
    SlaSeries system_series(ctx);
    if (auto read = fold(BucketScope::System, system_totals, system_series); !read)
        return std::unexpected(std::move(read.error()));
    for (const auto& total : system_totals.take()) {
        auto figures = sla_figures_json(ctx, system_series, total);
        // Added while the object still sorts its own keys, so the kind lands in its place before
        // the order is frozen.
        figures["kind"] = total.kind;
        systems.push_back(keep_order(figures));
    }

    nlohmann::ordered_json open = nlohmann::ordered_json::array();
    for (const auto& i : *incidents) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["detail"] = i.detail;
        entry["flow"] = i.flow;
        entry["id"] = i.id;
        entry["metric"] = i.metric;
        entry["name"] = display_name(*routes, i.flow);
        entry["opened_at"] = i.opened_at;
        open.push_back(std::move(entry));
    }

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["flows"] = std::move(flows);
    out["from"] = from;
    out["generated_at"] = now_ms;
    out["incidents_open"] = std::move(open);
    out["range"] = std::string(range);
    out["resolution"] = hours ? "hour" : "minute";
    out["systems"] = std::move(systems);
    // The range ends at now for the reader; the extra minute in `end` serves the reads only.
    out["to"] = now_ms;
    return out;
}

}  // namespace kelm::insight
