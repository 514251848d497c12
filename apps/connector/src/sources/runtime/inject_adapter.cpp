// Inject sources: the fixed payload as a record.
#include "sources/runtime/inject_adapter.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/instant.hpp"

namespace kelm::connector {

namespace {

std::optional<std::int64_t> next_fire_after(const scheduler::CronExpr& cron, std::int64_t wall_ms) {
    const auto next = cron.next_after(std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms)));
    if (!next) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(next->time_since_epoch()).count();
}

}  // namespace

InjectAdapter::InjectAdapter(sources::kinds::InjectSource source, std::shared_ptr<Clock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {
    // A schedule that does not parse never fires; its registration with the
    // scheduler failed too, with a warning.
    if (source_.schedule) {
        if (auto parsed = scheduler::CronExpr::parse(*source_.schedule)) {
            cron_ = std::move(*parsed);
            next_fire_ms_ = next_fire_after(*cron_, clock_->wall_ms());
        }
    }
}

Result<void> InjectAdapter::start() {
    // Built long before it starts (on a standby, promoted later), a fire
    // time from then would emit at once the record the leader emitted.
    if (cron_) next_fire_ms_ = next_fire_after(*cron_, clock_->wall_ms());
    return {};
}

std::string InjectAdapter::name() const {
    return fmt::format("rt:inject:{}", source_.id);
}

Result<core::CanonicalMachineData> InjectAdapter::fire() const {
    if (!source_.payload.is_object()) return core::CanonicalMachineData::from_value(source_.payload);
    // What the payload leaves out is filled in, so that a short record is
    // enough to try a flow; what it names stays as written.
    nlohmann::json payload = source_.payload;
    if (!payload.contains("source")) payload["source"] = "inject";
    if (!payload.contains("timestamp"))
        payload["timestamp"] = core::format_rfc3339(core::Instant::from_unix_millis(clock_->wall_ms()));
    if (!payload.contains("machine")) payload["machine"] = nlohmann::json::object();
    if (payload["machine"].is_object() && !payload["machine"].contains("id")) payload["machine"]["id"] = source_.id;
    return core::CanonicalMachineData::from_value(payload);
}

Result<sources::Records> InjectAdapter::poll() {
    if (source_.schedule) {
        const std::int64_t wall = clock_->wall_ms();
        if (!cron_ || !next_fire_ms_ || wall < *next_fire_ms_) return sources::Records{};
        next_fire_ms_ = next_fire_after(*cron_, wall);
        return read();
    }
    if (source_.interval_ms == 0) return sources::Records{};
    const std::int64_t now = clock_->now_ms();
    if (last_emit_ms_ && now < deadline_after(*last_emit_ms_, source_.interval_ms)) return sources::Records{};
    last_emit_ms_ = now;
    return read();
}

Result<sources::Records> InjectAdapter::read() {
    auto record = fire();
    if (!record) return std::unexpected(std::move(record.error()));
    emitted_.fetch_add(1);
    last_read_ = core::format_rfc3339(core::Instant::from_unix_millis(clock_->wall_ms()));
    sources::Records out;
    out.push_back(std::move(*record));
    return out;
}

sources::AdapterDescriptor InjectAdapter::descriptor() const {
    sources::AdapterStatus s;
    s.source = "inject";
    s.id = name();
    s.connected = true;
    s.data_points = emitted_.load();
    s.last_read = last_read_;
    return s;
}

std::vector<sources::DeviceDescriptor> InjectAdapter::device_descriptors() const {
    sources::AdapterStatus s;
    s.source = "inject";
    s.id = source_.id;
    s.connected = true;
    s.data_points = emitted_.load();
    s.last_read = last_read_;
    return {s};
}

}  // namespace kelm::connector
