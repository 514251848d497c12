/*
 * Turns one step of a watched node into an event and sends it to the watch. An invocation first
 * asks for a sampler and gets none while nobody watches; otherwise the sampler keeps the record's
 * key and checks the node anew at each step. A watched step's payload is copied, masked and then
 * bounded in size, in that order, before the finished event is shared as an immutable object.
 */
#include "flow/debug/debug_sample.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "privacy/masking.hpp"

namespace kelm::pipeline::debug {
namespace {

nlohmann::json truncation_marker(std::string_view preview) {
    return nlohmann::json{{"_truncated", true}, {"preview", preview}};
}

// The masked payload itself, or the marker when its text is too long or
// cannot be written.
nlohmann::json bounded_payload(nlohmann::json masked) {
    std::string text;
    try {
        text.reserve(128);
        core::JsonWriter writer(text);
        writer.value(masked);
    } catch (const std::exception&) {
        return truncation_marker("(unserialisable)");
    }
    // The preview is JSON text cut short, so it is carried as a string and need not parse. The cut
    // may fall a few bytes below the limit to keep a character whole.
    if (text.size() > kPayloadMaxBytes) return truncation_marker(core::cut_at_char_boundary(text, kPayloadMaxBytes));
    return masked;
}

}  // namespace

std::string debug_key(std::string_view source, std::string_view machine_id) {
    std::string key;
    key.reserve(source.size() + 1 + machine_id.size());
    key.append(source).append(1, ':').append(machine_id);
    return key;
}

void debug_sample(const StepProbe& probe, std::string_view phase, const nlohmann::json& payload,
                  std::optional<std::string> error) {
    if (!probe.watched || probe.watch == nullptr || !probe.debug_key) return;

    // Masks a copy, since the caller's payload goes on unmasked. This must come before the size
    // check, or a preview could show a secret or a part of one.
    nlohmann::json masked = payload;
    privacy::redact_value(masked);

    DebugEvent event;
    event.ts = std::max<std::int64_t>(core::Instant::now().unix_millis(), 0);
    event.node_id = std::string(probe.node_id);
    event.key = std::string(*probe.debug_key);
    event.payload = bounded_payload(std::move(masked));
    if (error) event.error = privacy::redact_text(std::move(*error));
    event.phase = std::string(phase);
    probe.watch->send(std::make_shared<const DebugEvent>(std::move(event)));
}

void WatchSampler::debug_sample(std::string_view node_id, std::string_view label, const nlohmann::json& value,
                                std::string_view message) {
    StepProbe probe;
    probe.node_id = node_id;
    probe.debug_key = debug_key_;
    probe.watch = watch_.get();
    // Asked at each step, so a change of selection takes effect in the middle of a run.
    probe.watched = watch_->is_watched(node_id);
    if (!probe.watched) return;
    // The `debug::` is needed: inside the class the plain name finds this method, which hides the
    // free function.
    debug::debug_sample(probe, label, value, message.empty() ? std::nullopt : std::optional<std::string>(message));
}

std::shared_ptr<model::DebugSampler> invocation_sampler(const std::shared_ptr<DebugWatch>& watch,
                                                        std::string_view source, std::string_view machine_id) {
    // Decided once, as the invocation starts: a run that got no sampler stays unsampled even if
    // someone begins to watch later.
    if (!watch || !watch->has_watchers()) return nullptr;
    return std::make_shared<WatchSampler>(watch, debug_key(source, machine_id));
}

}  // namespace kelm::pipeline::debug
