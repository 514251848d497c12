// The simulated CNC control behind the simulator server: its state, the two
// controller identities, the demo programs, how the machine moves, and the
// answer of every supported function. Runs under the caller's state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "focas/codec.hpp"

namespace kelm::focas {

enum class SimProfile { Series31i, Series0i };

struct SimAxis {
    char name = 'X';
    std::optional<char> suffix;
    double position = 0;
    double machine_offset = 0;
    double relative_origin = 0;
    double distance_to_go = 0;
    double spare = 0;
    double load = 0;
};

struct ProgramLine {
    std::optional<double> spindle_speed;
    std::string text;
    std::vector<std::optional<double>> targets;
    double feed = 0;
    bool rapid = false;
};

struct SimProgram {
    std::string name;
    std::vector<ProgramLine> lines;
};

struct DataEntry {
    std::uint16_t data_type = 0;
    std::vector<std::int32_t> values;
};

struct SimAlarm {
    std::int32_t number = 0;
    std::int32_t type = 0;
    std::int32_t axis = 0;
    std::string message;
};

inline constexpr std::size_t PMC_AREA_COUNT = 10;

// How many macro variables a write may create: a peer writing ever new
// numbers would otherwise grow the simulated control (which runs inside the
// service) without end.
inline constexpr std::size_t kMaxSimulatedMacros = 10'000;

struct SimState {
    std::string cnc_type, mt_type, series, version, axes_text;
    std::uint16_t addinfo = 0;
    std::uint16_t max_axis = 0;
    std::vector<SimAxis> axes;
    std::vector<SimAlarm> alarms;
    double actual_feed = 0;
    double actual_spindle = 0;
    double commanded_spindle = 0;
    std::map<std::uint32_t, SimProgram> programs;
    std::uint64_t line_index = 0;
    // At most kMaxSimulatedMacros of them.
    std::map<std::uint32_t, double> macros;
    std::map<std::uint32_t, DataEntry> parameters;
    std::map<std::uint32_t, DataEntry> diagnosis;
    std::map<std::uint32_t, std::uint8_t> pmc[PMC_AREA_COUNT];
    std::uint16_t mstb = 0, motion = 0, emergency = 0, run = 0, edit = 0, mode = 1;
    std::uint32_t current_program = 3000;
    std::uint32_t part_count_macro = 500;
    bool loop = false;
    std::uint8_t decimals = 3;
};

SimState build_sim_state(SimProfile profile);
void start_cycle(SimState& state);
void sim_tick(SimState& state, double dt);
void cycle_end(SimState& state);
ResponseSubPacket handle_request(SimState& state, const RequestSubPacket& request);

// The program's text as the directory counts it: "%", a line break, each
// block and a line break, then "%".
std::string program_text(const SimProgram& program);
// The first n characters (not bytes) of a UTF-8 text.
std::string take_chars(const std::string& text, std::size_t n);

}  // namespace kelm::focas
