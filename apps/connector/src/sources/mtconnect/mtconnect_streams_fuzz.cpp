// Fuzz target for the MTConnect streams document as an agent's reply body:
// any body either is no JSON, or reads (current, then sample, as a poll
// does) into records or a failure that says why; every latest observation
// is kept under its own key, and the snapshot and record are built from
// whatever the document held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "sources/mtconnect/mtconnect_streams.hpp"

namespace {

using namespace kelm::sources::mtconnect;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "mtconnect_streams_fuzz: %s\n", what);
    std::abort();
}

void read(MtConnectDeviceState& state, const nlohmann::json& doc, ReadMode mode) {
    auto records = read_streams_document(state, doc, mode);
    if (!records && records.error().message.empty()) fault("failure without a message");
    for (const auto& [key, observation] : state.observations)
        if (observation_key(observation) != key) fault("observation kept under another key");
    (void)derive_snapshot(state.observations);
    (void)build_mtconnect_record(state, std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = kelm::core::parse_json_text(text);
    if (!doc) return 0;
    for (const std::optional<std::string> device_name :
         {std::optional<std::string>(), std::optional<std::string>("Mill")}) {
        MtConnectDevice device;
        device.id = "mill-1";
        device.name = "Mill One";
        device.agent_url = "http://agent";
        device.device_name = device_name;
        auto state = MtConnectDeviceState::create(device);
        read(state, *doc, ReadMode::current);
        read(state, *doc, ReadMode::sample);
    }
    return 0;
}
