// Building and sending one debug event for a step of a watched node, and the
// sampler the invocation run calls with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "flow/debug/debug_watch.hpp"
#include "flow/model/node_step.hpp"

namespace kelm::pipeline::debug {

// Payloads whose JSON text is longer than this are sent as a marker with a
// preview of the text instead.
inline constexpr std::size_t kPayloadMaxBytes = 2048;

// What one step hands to `debug_sample`.
struct StepProbe {
    std::string_view node_id;
    // "{source}:{machine id}"; only set when someone watched as the
    // invocation started.
    std::optional<std::string_view> debug_key;
    DebugWatch* watch = nullptr;
    // Whether the step's node was watched (`DebugWatch::is_watched`).
    bool watched = false;
};

// The record key events carry: "{source}:{machine id}".
std::string debug_key(std::string_view source, std::string_view machine_id);

// Builds the event of a watched step and sends it; for any other step it does
// nothing at all. `phase` is "in", "out", "drop" or "error"; the payload and
// the error are masked, a payload over 2048 bytes of JSON becomes the
// truncation marker. Never fails.
void debug_sample(const StepProbe& probe, std::string_view phase, const nlohmann::json& payload,
                  std::optional<std::string> error);

// The run's sampler for one invocation: tests whether the node is watched,
// then samples. An empty message means none.
class WatchSampler final : public model::DebugSampler {
public:
    WatchSampler(std::shared_ptr<DebugWatch> watch, std::string debug_key)
        : watch_(std::move(watch)), debug_key_(std::move(debug_key)) {}

    void debug_sample(std::string_view node_id, std::string_view label, const nlohmann::json& value,
                      std::string_view message) override;

private:
    std::shared_ptr<DebugWatch> watch_;
    std::string debug_key_;
};

// The sampler for an invocation of the record (source, machine id) starting
// now: none when nobody watches, so that the run builds no payloads.
std::shared_ptr<model::DebugSampler> invocation_sampler(const std::shared_ptr<DebugWatch>& watch,
                                                        std::string_view source, std::string_view machine_id);

}  // namespace kelm::pipeline::debug
