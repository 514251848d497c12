// Inject sources: the fixed payload as a record.
#include "sources/runtime/inject_adapter.hpp"

#include <fmt/format.h>

#include "core/instant.hpp"

namespace kelm::connector {

InjectAdapter::InjectAdapter(sources::kinds::InjectSource source, std::shared_ptr<Clock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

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
    if (source_.interval_ms == 0 || source_.schedule) return sources::Records{};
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
