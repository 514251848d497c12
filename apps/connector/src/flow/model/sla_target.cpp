/*
 * Reads the `sla` value through its record description, then checks the ranges and returns at the
 * first failure.
 */
#include "flow/model/sla_target.hpp"

#include <cmath>

#include "core/record.hpp"

namespace kelm::pipeline::model {

Result<SlaTarget> SlaTarget::from_value(const nlohmann::json& value) {
    auto read = core::read_json_value<SlaTarget>(value);
    if (!read) return fail("invalid `sla`: " + read.error().with_path());
    const SlaTarget& sla = *read;
    // An absent member skips the check. Infinity would pass `> 0`, hence the test for finiteness.
    if (sla.latency_p95_ms && !(std::isfinite(*sla.latency_p95_ms) && *sla.latency_p95_ms > 0))
        return fail("`sla.latency_p95_ms` must be a positive number of milliseconds");
    if (sla.success_rate && !(std::isfinite(*sla.success_rate) && *sla.success_rate > 0 && *sla.success_rate <= 100))
        return fail("`sla.success_rate` must be a percentage above 0 and at most 100 (or a fraction up to 1)");
    // An empty optional never equals 0u, so absent members pass.
    if (sla.window_minutes == 0u || sla.min_requests == 0u)
        return fail("`sla.window_minutes` and `sla.min_requests` must be at least 1");
    if (!sla.latency_p95_ms && !sla.success_rate) return fail("`sla` needs `latency_p95_ms` and/or `success_rate`");
    return read;
}

}  // namespace kelm::pipeline::model
