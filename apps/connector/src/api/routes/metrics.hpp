// The Prometheus text exposition (format 0.0.4) of GET /metrics: the
// cumulative run and external-call series with their log-binned latency
// histograms, the open SLA breaches and the SIEM sink counters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/metrics_source.hpp"
#include "http/http_message.hpp"

namespace kelm::api::routes {

class RouteMount;

std::string escape_label_value(std::string_view value);
std::string series_labels(const SeriesTotal& series, const std::map<std::string, std::string>& flow_names);
// Shortest text that reads back as the same double, never with an exponent.
std::string prometheus_float(double value);
// The exposition text; series are sorted here.
std::string render_metrics(MetricsSnapshot snapshot);
// The whole reply: 404 while metrics are off.
http::Response metrics_response(const MetricsSource* source);

void mount_metrics_routes(RouteMount& mount);

}  // namespace kelm::api::routes
