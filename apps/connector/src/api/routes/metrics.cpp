// Writes the Prometheus text exposition of the service's counters.
#include "api/routes/metrics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "api/routes/route_mount.hpp"

namespace kelm::api::routes {
namespace {

// Upper bounds in seconds, written to the page in this order. The +Inf bucket is not in the list
// because histogram() adds it from the total count. The golden page in the tests spells the same
// thirteen bounds out by hand, so a change here has to be made there too.
constexpr std::array<double, 13> kBucketBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// Ties a series kind to its metric names. The prefix is singular and carries no suffix:
// family_blocks() appends "s_total", "_errors_total" and the like to it.
struct Family {
    SeriesKind kind;
    std::string_view prefix;
    std::string_view words;
};

// The order here is the order of the blocks on the page, and the words are spliced into the middle
// of several HELP sentences, so they must read well there.
constexpr std::array<Family, 2> kFamilies = {
    Family{SeriesKind::run, "kelm_loom_run", "source records run through a flow"},
    Family{SeriesKind::system_call, "kelm_loom_system_call", "calls to an external system"}};

// Has to be written once per metric name, ahead of that name's samples. The help text goes out
// unescaped, so it must stay on one line.
void header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Labels arrive already escaped and without braces; the tripled braces in the format give one
// literal brace around them. Name "a_total", labels x="1" and value "3" become a_total{x="1"} 3.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
}

// Sum of the bins whose upper edge 2^((k+1)/8) µs is at most the bound; a bin
// that straddles the bound counts only in the next bucket.
std::uint64_t bucket_count(const LatencyBins& bins, double bound_seconds) {
    const double bound_us = bound_seconds * 1'000'000.0;
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < bins.size(); ++k) {
        // The edges grow with k, so the first one past the bound ends the sum. For 0.005 s the
        // bound is 5000 µs: bin 97 ends at about 4871 and is counted, bin 98 ends at about 5312
        // and stops the loop.
        if (std::exp2(static_cast<double>(k + 1) / 8.0) > bound_us) break;
        n += bins[k];
    }
    return n;
}

// Prometheus buckets are cumulative, and bucket_count() starts again from bin 0 for each bound, so
// no running total is kept here.
void histogram(std::string& out, std::string_view name, std::string_view labels, const SeriesTotal& s) {
    const std::string bucket = std::string(name) + "_bucket";
    for (double bound : kBucketBounds) {
        sample(out, bucket, fmt::format("{},le=\"{}\"", labels, prometheus_float(bound)),
               std::to_string(bucket_count(s.histogram, bound)));
    }
    // Taken from the count and not from the bins, so that +Inf equals _count and also holds the
    // latencies beyond the 60 s bound.
    sample(out, bucket, fmt::format("{},le=\"+Inf\"", labels), std::to_string(s.count));
    sample(out, std::string(name) + "_sum", labels, prometheus_float(static_cast<double>(s.sum_us) / 1'000'000.0));
    sample(out, std::string(name) + "_count", labels, std::to_string(s.count));
}

// Goes metric by metric and then series by series, because the format wants all samples of one
// name together under their header. With no series it returns before any header is written.
void family_blocks(std::string& out, const Family& family, const std::vector<const SeriesTotal*>& series,
                   const std::map<std::string, std::string>& names) {
    if (series.empty()) return;
    std::vector<std::string> labels;
    // Rendered once and reused by index, so labels[i] must stay in step with series[i].
    for (const SeriesTotal* s : series) labels.push_back(series_labels(*s, names));
    const std::string p(family.prefix);
    // The member pointer picks which counter of SeriesTotal is printed, so one lambda serves
    // count, errors and retries.
    auto counter = [&](const std::string& name, const std::string& help, std::uint64_t SeriesTotal::*field) {
        header(out, name, help, "counter");
        for (std::size_t i = 0; i < series.size(); ++i) sample(out, name, labels[i], std::to_string(series[i]->*field));
    };
    counter(p + "s_total", fmt::format("Total {}", family.words), &SeriesTotal::count);
    counter(p + "_errors_total", fmt::format("Failed attempts of {} (retries included)", family.words),
            &SeriesTotal::errors);
    counter(p + "_retries_total", fmt::format("Transient failures that asked for a retry ({})", family.words),
            &SeriesTotal::retries);
    const std::string duration = p + "_duration_seconds";
    header(out, duration, fmt::format("Latency of {}", family.words), "histogram");
    for (std::size_t i = 0; i < series.size(); ++i) histogram(out, duration, labels[i], *series[i]);
}

}  // namespace

// Works in a single pass over the input, so a backslash that was just added is never escaped a
// second time.
std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Gives the label pairs without braces, so that histogram() can append its le label to them.
std::string series_labels(const SeriesTotal& series, const std::map<std::string, std::string>& flow_names) {
    if (series.kind == SeriesKind::system_call) {
        return fmt::format("system=\"{}\",kind=\"{}\"", escape_label_value(series.name),
                           escape_label_value(series.detail));
    }
    // The flow id stands in for the display name when the map has no entry or an empty one, so the
    // name label is not left blank for want of a configured name.
    std::string_view display = series.name;
    if (auto it = flow_names.find(series.name); it != flow_names.end() && !it->second.empty()) display = it->second;
    return fmt::format("flow=\"{}\",name=\"{}\"", escape_label_value(series.name), escape_label_value(display));
}

std::string prometheus_float(double value) {
    // Handled before to_chars, which would spell these as nan and inf instead of the NaN, +Inf and
    // -Inf of the exposition format.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Fixed notation with the shortest digits that read back exactly.
    char buf[512];
    // to_chars writes no terminating zero, so the string is built from the returned end. The
    // largest double has 309 integer digits in fixed notation, which the buffer holds.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buf, end);
}

// Takes the snapshot by value, so the sort can reorder it without touching the caller's data.
std::string render_metrics(MetricsSnapshot snapshot) {
    std::string out;
    if (snapshot.series) {
        auto& all = *snapshot.series;
        std::sort(all.begin(), all.end(), [](const SeriesTotal& a, const SeriesTotal& b) {
            if (a.kind != b.kind) return a.kind == SeriesKind::run;
            return a.name < b.name;
        });
        for (const Family& family : kFamilies) {
            // Points into the sorted vector, which must not be changed again before
            // family_blocks() is done.
            std::vector<const SeriesTotal*> of_kind;
            for (const SeriesTotal& s : all)
                if (s.kind == family.kind) of_kind.push_back(&s);
            family_blocks(out, family, of_kind, snapshot.flow_names);
        }
    }
    // A breach is a sample with value 1 that exists only while it is in the snapshot; once it is
    // gone the sample disappears and does not turn 0.
    if (!snapshot.breaches.empty()) {
        header(out, "kelm_loom_sla_breach", "1 while a flow is out of its SLA target", "gauge");
        for (const SlaBreach& b : snapshot.breaches) {
            sample(out, "kelm_loom_sla_breach",
                   fmt::format("flow=\"{}\",metric=\"{}\"", escape_label_value(b.flow_id), b.metric), "1");
        }
    }
    // A missing list and an empty one both leave the SIEM metrics out, headers included.
    if (snapshot.siem && !snapshot.siem->empty()) {
        const auto& sinks = *snapshot.siem;
        header(out, "kelm_loom_siem_events_total", "Events handled by a SIEM sink, by result", "counter");
        for (const SiemSinkCounters& s : sinks) {
            const std::string base = fmt::format("sink=\"{}\",kind=\"{}\"", escape_label_value(s.name), s.kind);
            // The three results share one metric name and differ only in the result label. Retries
            // get a metric of their own below, so a sum over the results does not include them.
            sample(out, "kelm_loom_siem_events_total", base + ",result=\"sent\"", std::to_string(s.sent));
            sample(out, "kelm_loom_siem_events_total", base + ",result=\"failed\"", std::to_string(s.failed));
            sample(out, "kelm_loom_siem_events_total", base + ",result=\"dropped\"", std::to_string(s.dropped));
        }
        header(out, "kelm_loom_siem_retries_total", "Batch retries of a SIEM sink", "counter");
        for (const SiemSinkCounters& s : sinks) {
            sample(out, "kelm_loom_siem_retries_total",
                   fmt::format("sink=\"{}\",kind=\"{}\"", escape_label_value(s.name), s.kind),
                   std::to_string(s.retried));
        }
    }
    return out;
}

http::Response metrics_response(const MetricsSource* source) {
    http::Response r;
    // The null test must come first. snapshot() is asked for only when the source is there and
    // enabled.
    if (!source || !source->enabled()) {
        r.status = 404;
        r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
        r.body = "metrics are off: set insight.metrics.enabled\n";
        return r;
    }
    r.status = 200;
    r.headers.push_back({"content-type", "text/plain; version=0.0.4"});
    r.body = render_metrics(source->snapshot());
    return r;
}

// The route is mounted whether or not metrics are on; a null pointer from the slot ends in the 404
// of metrics_response().
void mount_metrics_routes(RouteMount& mount) {
    mount.on("GET", "/metrics",
             [](RouteCall& call) { return metrics_response(state_slot(call.state, &ApiStateData::metrics).get()); });
}

}  // namespace kelm::api::routes
