// The record of one probe run: what was asked, every read's outcome and the
// operator's screen lines, with the JSON forms of every value it keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "focas/client.hpp"

namespace kelm::focas {

enum class PmcArea : std::uint8_t { G, F, Y, X, A, R, T, K, C, D };
enum class PmcDataType : std::uint8_t { Byte, Word, DWord };

struct ParamRef {
    std::uint32_t number = 0;
    std::int32_t axis = 0;
    friend bool operator==(const ParamRef&, const ParamRef&) = default;
};

struct PmcRange {
    PmcArea area = PmcArea::G;
    PmcDataType data_type = PmcDataType::Byte;
    std::uint32_t address = 0;
    std::uint32_t count = 0;
    friend bool operator==(const PmcRange&, const PmcRange&) = default;
};

struct ProbeOptions {
    std::vector<std::uint32_t> macros;
    std::vector<ParamRef> params;
    std::vector<ParamRef> diags;
    std::vector<PmcRange> pmc;
    bool list_programs = false;
    std::uint16_t exec_block_chars = 0;
};

struct ProbeCall {
    std::string name;
    std::string function;
    bool ok = false;
    std::optional<nlohmann::json> value;
    std::optional<std::string> error;
    std::optional<EwCode> ew_code;
};

struct ScreenLine {
    std::string item;
    std::string value;
};

struct ProbeReport {
    std::string format = "focas-probe/1";
    std::string host;
    std::uint16_t port = 0;
    ProbeOptions options;
    std::optional<std::string> aborted;
    std::vector<ProbeCall> calls;
    std::vector<ScreenLine> screen;

    void add_screen(std::string_view item, std::string_view value) {
        screen.push_back({std::string(item), std::string(value)});
    }
    void add_screen_owned(std::string_view item, std::string&& value) {
        screen.push_back({std::string(item), std::move(value)});
    }
    std::string serialize() const;
};

// Lower-case letter and name forms of the PMC enums.
char pmc_area_letter(PmcArea area);
std::string_view pmc_data_type_name(PmcDataType type);  // "Byte", "Word", "DWord"

// JSON forms; objects come out with their keys in ascending byte order.
nlohmann::json optional_float_to_json(const std::optional<double>& value);
nlohmann::json optional_floats_to_json(const std::vector<std::optional<double>>& values);
nlohmann::json parameter_values_to_json(const std::vector<ParameterValue>& values);
nlohmann::json axis_names_to_json(const std::vector<AxisName>& names);
nlohmann::json statinfo_to_json(const StatInfo& status);
nlohmann::json sysinfo_to_json(const SysInfo& info);
nlohmann::json program_numbers_to_json(const ProgramNumbers& numbers);
nlohmann::json executing_block_to_json(const ExecutingBlock& block);
nlohmann::json program_entries_to_json(const std::vector<ProgramEntry>& entries);
nlohmann::json alarms_to_json(const std::vector<CncAlarm>& alarms);
nlohmann::json macro_values_to_json(const std::vector<MacroValue>& values);
nlohmann::json pmc_values_to_json(const std::vector<PmcValue>& values);
nlohmann::json floats_reading_to_json(const Reading<std::vector<std::optional<double>>>& reading);
nlohmann::json snapshot_to_json(const MachineSnapshot& snapshot);
nlohmann::json extended_snapshot_to_json(const ExtendedSnapshot& snapshot);

void put_floats_reading(nlohmann::json& object, const std::string& key,
                        const Reading<std::vector<std::optional<double>>>& reading);
void put_float_reading(nlohmann::json& object, const std::string& key, const Reading<std::optional<double>>& reading);
void put_programs_reading(nlohmann::json& object, const Reading<ProgramNumbers>& reading);
void put_alarm_bits_reading(nlohmann::json& object, const Reading<std::uint32_t>& reading);
void put_sequence_number_reading(nlohmann::json& object, const Reading<std::int32_t>& reading);

// The list of a reading, or nothing with its failure added to `warnings`.
std::optional<std::vector<std::optional<double>>> reading_values_or_warn(
    const Reading<std::vector<std::optional<double>>>& reading, std::vector<std::string>& warnings);

}  // namespace kelm::focas
