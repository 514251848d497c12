/*
 * Builds the record of one calendar month from the insight store. The month is first turned into a
 * range of instants in the report's zone, and a bad zone, a bad month or one still to come is
 * refused before the store is touched. The store is then brought up to date, and its hour totals,
 * incidents, hour buckets and alerts are read over that range. Breaches are made before the flow
 * rows, which count them. Any failed read ends the build with its error.
 */
#include "insight/report/monthly_report.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "insight/sla/sla_json.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::insight {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// Microseconds to milliseconds in two decimals: 1,234,567 becomes 1234.57.
double ms2(double us) {
    return round2(us / 1000.0);
}

// The room left above b is compared before adding, so the test itself cannot wrap. A sum that
// would overflow stays at the largest value.
std::uint64_t sum_capped(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Met on the unrounded figures; the tiny slack keeps an availability equal
// to the target from failing on float noise.
bool target_met(const pipeline::model::SlaTarget& target, const KeyTotal& total) {
    // A half of the target that is not set counts as met. The unrounded percentile matters: a
    // limit of 774.28 would fail against 774.284, though the row shows 774.28.
    const bool latency_met =
        !target.latency_p95_ms || *target.latency_p95_ms >= total.hist.percentile(0.95, total.max_us) / 1000.0;
    bool success_met = true;
    if (target.success_rate) {
        // Errors are limited to the requests, since the unsigned subtraction would otherwise wrap
        // to a huge number.
        const double ok = static_cast<double>(total.requests - std::min(total.errors, total.requests));
        const double s = total.requests == 0 ? 100.000000001
                                             : ok * 100.0 / static_cast<double>(total.requests) + 0.000000001;
        // A rate up to 1 is a fraction and anything above it a percentage, so 0.995 and 99.5 both
        // mean 99.5 %, and 1 means 100 %.
        const double t = *target.success_rate <= 1 ? *target.success_rate * 100.0 : *target.success_rate;
        success_met = s >= t;
    }
    return latency_met && success_met;
}

std::string display_name(const InsightRoutes& routes, const std::string& id) {
    const InsightFlow* flow = routes.flow(id);
    return flow != nullptr && !flow->name.empty() ? flow->name : id;
}

}  // namespace

// Rounding can hide errors: 1 in 100,000 is 99.999 % and shows as 100. That is why target_met
// computes its own figure instead of using this one.
double availability_pct(std::uint64_t requests, std::uint64_t errors) {
    if (requests == 0) return 100;
    const double ok = static_cast<double>(requests - std::min(errors, requests));
    return round2(ok * 100.0 / static_cast<double>(requests));
}

ReportRow report_row(std::string key, std::string name, std::string kind, const KeyTotal& total) {
    ReportRow row;
    row.key = std::move(key);
    row.name = std::move(name);
    row.kind = std::move(kind);
    row.requests = total.requests;
    row.errors = total.errors;
    row.retries = total.retries;
    row.availability = availability_pct(total.requests, total.errors);
    // Without requests the average keeps its default of 0, which avoids a division by zero.
    if (total.requests != 0)
        row.avg_ms = round2(static_cast<double>(total.sum_us) / static_cast<double>(total.requests) / 1000.0);
    row.p50_ms = ms2(total.hist.percentile(0.5, total.max_us));
    row.p95_ms = ms2(total.hist.percentile(0.95, total.max_us));
    row.p99_ms = ms2(total.hist.percentile(0.99, total.max_us));
    row.max_ms = ms2(static_cast<double>(total.max_us));
    return row;
}

Result<MonthlyReport> build_monthly_report(InsightStore& store, std::string_view zone_name, std::string_view title,
                                           std::string_view month_text_in, std::int64_t now_ms) {
    const date::time_zone* zone = scheduler::find_zone(zone_name);
    if (zone == nullptr) return fail(fmt::format("unknown time zone '{}'", zone_name));
    auto month = parse_report_month(month_text_in);
    if (!month) return fail(std::move(month.error()));
    auto from = month_start_ms(*zone, month->year, month->month);
    if (!from) return fail(std::move(from.error()));
    // The end is found as the next month's start, not by adding days, so clock changes are
    // counted: March 2025 in Berlin has 743 hours, not 744.
    const ReportMonth following = next_month(*month);
    auto to = month_start_ms(*zone, following.year, following.month);
    if (!to) return fail(std::move(to.error()));
    if (now_ms < *from) return fail(fmt::format("{} has not started yet", month_text_in));

    // Has to come before the reads: it flushes pending minutes and rolls them up into the hour
    // buckets that the totals below are taken from.
    if (auto maintained = store.maintain(now_ms); !maintained) return fail(std::move(maintained.error()));
    const auto routes = store.routes();
    const InsightRoutes empty_routes;
    // With no routes loaded an empty table is used, so lookups miss and names fall back to ids.
    // The table refers into routes, which must stay in scope as long as it is used.
    const InsightRoutes& table = routes ? *routes : empty_routes;

    auto flow_totals = store.range_totals(Resolution::Hour, BucketScope::Flow, *from, *to);
    if (!flow_totals) return fail(std::move(flow_totals.error()));
    auto system_totals = store.range_totals(Resolution::Hour, BucketScope::System, *from, *to);
    if (!system_totals) return fail(std::move(system_totals.error()));
    auto incidents = store.incidents_between(*from, *to);
    if (!incidents) return fail(std::move(incidents.error()));

    MonthlyReport report;
    for (auto& incident : *incidents) {
        // The time is cut to the month: an open incident runs to now or the month's end, whichever
        // is earlier. The breach still carries the true opening and closing times.
        const std::int64_t end = incident.closed_at ? std::min(*incident.closed_at, *to) : std::min(now_ms, *to);
        const std::int64_t start = std::max(incident.opened_at, *from);
        ReportBreach breach;
        // Must precede the next line, which moves the flow id away.
        breach.name = display_name(table, incident.flow);
        breach.flow = std::move(incident.flow);
        breach.metric = std::move(incident.metric);
        breach.opened_at = incident.opened_at;
        breach.closed_at = incident.closed_at;
        // Rounds up to whole minutes: 30,000 ms gives (30,000 + 59,999) / 60,000 = 1. A span of no
        // length or a negative one gives 0.
        breach.minutes = (std::max<std::int64_t>(end - start, 0) + kMinuteMs - 1) / kMinuteMs;
        breach.detail = std::move(incident.detail);
        report.breaches.push_back(std::move(breach));
    }

    ReportTotals& totals = report.totals;
    // Percentiles of flows cannot be averaged into one for the month, so the histograms are merged
    // and the percentile is taken from the result.
    LatencyHistogram month_hist;
    std::uint64_t month_max_us = 0;
    for (const KeyTotal& total : *flow_totals) {
        ReportRow row = report_row(total.key, display_name(table, total.key), "", total);
        totals.requests = sum_capped(totals.requests, total.requests);
        totals.errors = sum_capped(totals.errors, total.errors);
        totals.retries = sum_capped(totals.retries, total.retries);
        month_max_us = std::max(month_max_us, total.max_us);
        month_hist.merge(total.hist);
        // Judged here are flows that have both a target and a total in the month; for the others
        // met stays empty, which is not the same as false.
        if (const InsightFlow* flow = table.flow(total.key); flow != nullptr && flow->sla) {
            row.target = flow->sla;
            row.met = target_met(*flow->sla, total);
            ++totals.flows_with_target;
            if (*row.met) ++totals.flows_met;
        }
        for (const ReportBreach& breach : report.breaches) {
            if (breach.flow != total.key) continue;
            ++row.breaches;
            // Minutes are added per breach, so two breaches that overlap in time count twice.
            row.breach_minutes += breach.minutes;
        }
        report.flows.push_back(std::move(row));
    }
    // Adds flows that have a target but no runs, so they are not silently absent. They carry no
    // judgement and do not count in flows_with_target.
    for (const InsightFlow& flow : table.flows) {
        if (!flow.sla) continue;
        const bool listed = std::any_of(flow_totals->begin(), flow_totals->end(),
                                        [&](const KeyTotal& t) { return t.key == flow.id; });
        if (listed) continue;
        ReportRow row = report_row(flow.id, flow.name, "", KeyTotal{});
        row.target = flow.sla;
        report.flows.push_back(std::move(row));
    }
    for (const KeyTotal& total : *system_totals) report.systems.push_back(report_row(total.key, total.key, total.kind, total));

    // The zero-padded date makes the map's text order the calendar order in which days are written
    // out. A day without buckets gets no entry.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_date;
    // Folded as read: a month of many flows' hour rows is never held whole.
    auto hours = store.each_bucket(Resolution::Hour, BucketScope::Flow, *from, *to, [&](const Bucket& bucket) {
        LocalTime local;
        // By its start, as the month takes it: in a zone half an hour off
        // the hour, the month's last bucket starts on its last day and ends
        // in the next month.
        if (!local_time_of(*zone, bucket.ts, local)) return;
        auto& [requests, errors] = by_date[fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day)];
        requests = sum_capped(requests, bucket.requests);
        errors = sum_capped(errors, bucket.errors);
    });
    if (!hours) return fail(std::move(hours.error()));
    for (const auto& [date, counts] : by_date)
        report.days.push_back({date, counts.first, counts.second, availability_pct(counts.first, counts.second)});

    auto alerts = store.latest_alerts_between(*from, *to, kReportIncidentLimit);
    if (!alerts) return fail(std::move(alerts.error()));
    report.incidents = std::move(*alerts);

    totals.availability = availability_pct(totals.requests, totals.errors);
    totals.p95_ms = ms2(month_hist.percentile(0.95, month_max_us));
    totals.breaches = report.breaches.size();
    // Counts the alerts listed, so it stops at kReportIncidentLimit: a month with 700 alerts gives
    // 500.
    totals.incidents = report.incidents.size();

    report.month = month_text(*month);
    report.timezone = std::string(zone_name);
    report.title = std::string(title);
    report.from = *from;
    report.to = *to;
    report.generated_at = now_ms;
    report.partial = now_ms < *to;
    return report;
}

}  // namespace kelm::insight
