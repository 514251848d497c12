// Records per second the OPC UA server's hub task applies to its address
// space for 1,000 machines of 20 fields each (state, quality, source,
// timestamp, spindle speed and load, three axes, eleven metadata values),
// every field written with every record as in service. The first records
// of each machine, which create its folder and variables, are measured
// apart. Beside it a ceiling measured in the same run: a plain loop that
// turns the same records into the same typed values with their status and
// timestamps into a flat array, without the address space, its lock or the
// maps. `hub_vs_ceiling` is the hub's rate divided by the ceiling's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "opcua_machine_records.hpp"
#include "opcua_server/runtime/machine_address_space.hpp"

namespace {

namespace os = kelm::opcua_server;
using kelm::core::CanonicalMachineData;

constexpr int kMachines = 1000;
constexpr int kRounds = 4;  // records per machine, values changing from one to the next
constexpr int kFields = kelm::bench::kOpcuaMachineFields;

const std::vector<CanonicalMachineData>& records() {
    static const auto all = [] {
        std::vector<CanonicalMachineData> v;
        for (int round = 0; round < kRounds; ++round)
            for (int m = 0; m < kMachines; ++m) v.push_back(kelm::bench::opcua_machine_record(m, round));
        return v;
    }();
    return all;
}

os::MachineAddressSpace fresh_space() {
    os::MachineAddressSpace state;
    state.space = std::make_shared<kelm::opcua::AddressSpace>();
    state.namespace_index = state.space->add_namespace("urn:kelm-loom:machines");
    state.max_devices = kMachines;
    return state;
}

// The ceiling: each record's 20 values built as the hub builds them, with
// their status and both timestamps, into slots found by position.
double ceiling_records_per_second(int passes) {
    const auto& all = records();
    std::vector<kelm::opcua::DataValue> slots(static_cast<std::size_t>(kMachines) * kFields);
    auto put = [](kelm::opcua::DataValue& slot, kelm::opcua::Variant value, kelm::opcua::StatusCode status,
                  kelm::opcua::DateTime source, kelm::opcua::DateTime server) {
        slot.value = std::move(value);
        slot.status = status;
        slot.source_timestamp = source;
        slot.server_timestamp = server;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& r = all[i];
            auto* slot = &slots[(i % kMachines) * kFields];
            const auto status = os::quality_status(r.quality.value_or(kelm::core::DataQuality::good));
            const auto source = os::to_date_time(r.timestamp);
            const auto server = os::to_date_time(kelm::core::Instant::now());
            auto text = [](const std::string& s) { return kelm::opcua::Variant::scalar(kelm::opcua::UaString(s)); };
            put(*slot++, text(std::string(kelm::core::run_state_as_str(r.status.state))), status, source, server);
            put(*slot++, kelm::opcua::Variant::scalar(r.spindle->speed), status, source, server);
            put(*slot++, kelm::opcua::Variant::scalar(*r.spindle->load), status, source, server);
            for (const auto& axis : r.axes) put(*slot++, kelm::opcua::Variant::scalar(axis.position), status, source, server);
            for (const auto& [key, value] : r.metadata) {
                const auto field = os::metadata_value(value);
                put(*slot++, os::field_value_to_variant(*field, os::kind_of(*field)), status, source, server);
            }
            put(*slot++, text("good"), status, source, server);
            put(*slot++, text(r.source), status, source, server);
            put(*slot++, kelm::opcua::Variant::scalar(source), status, source, server);
        }
        benchmark::DoNotOptimize(slots.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(passes) * static_cast<double>(all.size()) / seconds;
}

void BM_HubApplies1000Machines20Fields(benchmark::State& state) {
    const auto& all = records();
    double first_seconds = 0;
    double applied = 0;
    double seconds = 0;
    int passes = 0;
    for (auto _ : state) {
        auto space = fresh_space();
        // First records: every folder and variable is created.
        const auto created = std::chrono::steady_clock::now();
        for (int m = 0; m < kMachines; ++m) os::build_opcua_address_space(space, all[static_cast<std::size_t>(m)]);
        first_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
        if (space.counters->variables != static_cast<std::uint64_t>(kMachines) * kFields) {
            state.SkipWithError("a record did not give 20 variables");
            return;
        }
        // Later records: every value written, no node created.
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < 5; ++p)
            for (const auto& r : all) os::build_opcua_address_space(space, r);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        applied += 5.0 * static_cast<double>(all.size());
        ++passes;
    }
    const double rate = applied / seconds;
    const double ceiling = ceiling_records_per_second(5 * passes);
    state.counters["records_per_s"] = rate;
    state.counters["first_records_per_s"] = passes * kMachines / first_seconds;
    state.counters["ceiling_records_per_s"] = ceiling;
    state.counters["hub_vs_ceiling"] = rate / ceiling;
}
BENCHMARK(BM_HubApplies1000Machines20Fields)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
