// The FOCAS functions this system uses: command words, the typed values of
// their answers, the decoders the client uses and the encoders the simulator
// uses, so both sides share one definition of every layout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "focas/codec.hpp"
#include "focas/error.hpp"

namespace kelm::focas {

// The error side is for failed calls and payloads of the wrong shape; a value the CNC marks as
// absent is a success with an empty optional inside.
template <typename T>
using FocasResult = std::expected<T, FocasError>;

// Function words of the class 1 (CNC) functions and the class 2 PMC read.
namespace fn {
inline constexpr std::uint32_t PROGRAM_LIST = 0x00010006;
inline constexpr std::uint32_t PARAMETER_READ = 0x0001000e;
inline constexpr std::uint32_t MACRO_READ = 0x00010015;
inline constexpr std::uint32_t SYSINFO = 0x00010018;
inline constexpr std::uint32_t STATINFO = 0x00010019;
inline constexpr std::uint32_t ALARM = 0x0001001a;
inline constexpr std::uint32_t PROGRAM_NUMBER = 0x0001001c;
inline constexpr std::uint32_t SEQUENCE_NUMBER = 0x0001001d;
inline constexpr std::uint32_t EXECUTING_BLOCK = 0x00010020;
inline constexpr std::uint32_t ALARM_MESSAGE = 0x00010023;
inline constexpr std::uint32_t ACTUAL_FEED = 0x00010024;
inline constexpr std::uint32_t SPINDLE_SPEED = 0x00010025;
inline constexpr std::uint32_t POSITION = 0x00010026;
inline constexpr std::uint32_t DIAGNOSIS_READ = 0x00010030;
inline constexpr std::uint32_t SERVO_LOAD = 0x00010056;
inline constexpr std::uint32_t AXIS_NAMES = 0x00010089;
inline constexpr std::uint32_t MACRO_WRITE = 0x000100a8;
inline constexpr std::uint32_t PROGRAM_NAME = 0x000100b9;
// Needs cls 2 passed to make_call(), whose default is 1.
inline constexpr std::uint32_t PMC_READ = 0x00018001;
}  // namespace fn

// One call: class 1 unless given, unused arguments 0.
RequestSubPacket make_call(std::uint32_t function, std::int32_t a1 = 0, std::int32_t a2 = 0, std::int32_t a3 = 0,
                           std::int32_t a4 = 0, std::uint16_t cls = 1);

struct SysInfo {
    std::uint16_t addinfo = 0;
    std::uint16_t max_axis = 0;
    std::string cnc_type, mt_type, series, version, axes;
    friend bool operator==(const SysInfo&, const SysInfo&) = default;
};

// One status field: a named state index, or unknown with the raw word.
struct StateWord {
    // Kept for known states too, where it equals the name's position in its table.
    std::uint16_t raw = 0;
    bool known = false;
    std::string_view name;  // empty when unknown
    friend bool operator==(const StateWord&, const StateWord&) = default;
};

struct StatInfo {
    StateWord aut, run, motion, mstb, emergency, alarm, edit;
    friend bool operator==(const StatInfo&, const StatInfo&) = default;
};

struct AxisName {
    char name = 0;
    // Empty when all three bytes after the name are zero.
    std::optional<char> suffix;
    friend bool operator==(const AxisName&, const AxisName&) = default;
};

struct ProgramNumbers {
    std::int32_t running = 0;
    std::int32_t main = 0;
    friend bool operator==(const ProgramNumbers&, const ProgramNumbers&) = default;
};

struct ExecutingBlock {
    std::int32_t block = 0;
    std::string text;
    friend bool operator==(const ExecutingBlock&, const ExecutingBlock&) = default;
};

struct ProgramEntry {
    std::uint32_t number = 0;
    std::uint32_t size = 0;
    // Travels in a 64-byte field; the encoder sends at most 63 bytes of it.
    std::string comment;
    friend bool operator==(const ProgramEntry&, const ProgramEntry&) = default;
};

// Alarm type: index 0..15 in the named order, or unknown with the wire code.
struct AlarmType {
    // from_wire() and named() keep index and raw in step. Code that fills them by hand must do the
    // same, because equality compares both while wire_code() looks only at the index when there is
    // one.
    std::optional<std::uint8_t> index;
    std::uint32_t raw = 0;  // the wire code

    static AlarmType from_wire(std::uint32_t code);
    static AlarmType named(std::uint8_t index);
    std::uint32_t wire_code() const;
    std::string_view name() const;  // empty when unknown
    friend bool operator==(const AlarmType&, const AlarmType&) = default;
};

struct CncAlarm {
    std::int32_t number = 0;
    AlarmType type;
    std::int32_t axis = 0;
    // Empty when text wasn't asked for or the record gave no positive length, which differs from a
    // text that is present but has no characters.
    std::optional<std::string> text;
    friend bool operator==(const CncAlarm&, const CncAlarm&) = default;
};

struct MacroValue {
    std::uint32_t number = 0;
    // Empty for a macro marked absent and for a radix other than 2 or 10; a macro holding 0 has
    // the value 0.0.
    std::optional<double> value;
    friend bool operator==(const MacroValue&, const MacroValue&) = default;
};

struct ParameterValue {
    std::uint32_t number = 0;
    // -1 means values holds one entry for each axis; with another axis it holds at most one.
    std::int16_t axis = 0;
    // Kept as sent. The same number stands for different widths in parameter and diagnosis
    // answers, so it can't be read without knowing which call it came from.
    std::uint16_t data_type = 0;
    std::vector<std::int32_t> values;
    friend bool operator==(const ParameterValue&, const ParameterValue&) = default;
};

struct PmcValue {
    std::uint32_t address = 0;
    // Zero-extended from 1, 2 or 4 bytes; the width itself isn't kept.
    std::uint32_t value = 0;
    friend bool operator==(const PmcValue&, const PmcValue&) = default;
};

// Decoders: data of an answer whose result was 0.
FocasResult<SysInfo> parse_sysinfo(ByteView data);
FocasResult<StatInfo> parse_statinfo(ByteView data);
// The size must be exactly 4 bytes, while the program and sequence number decoders accept longer
// data and ignore the rest.
FocasResult<std::uint32_t> parse_alarm_bits(ByteView data);
FocasResult<ProgramNumbers> parse_program_numbers(ByteView data);
FocasResult<std::int32_t> parse_sequence_number(ByteView data);
FocasResult<ExecutingBlock> parse_executing_block(ByteView data);
// Returns a plain string because no length is rejected.
std::string parse_program_name(ByteView data);
// The function name is stored in an error as a view, not copied, so pass a literal or other text
// that outlives the error.
FocasResult<std::optional<double>> parse_scaled_value(ByteView data, std::string_view function);
FocasResult<std::vector<std::optional<double>>> parse_scaled_values(ByteView data, std::string_view function);
FocasResult<std::vector<AxisName>> parse_axis_names(ByteView data);
FocasResult<std::vector<MacroValue>> parse_macro_values(ByteView data, std::uint32_t first);
// max_axis has to match the slots in the answer, as the size check can't catch every mismatch: 24
// bytes are one record with max_axis 4 but two with max_axis 1.
FocasResult<std::vector<ParameterValue>> parse_param_data(ByteView data, bool diagnosis, std::uint16_t max_axis,
                                                          std::uint16_t axis_count);
// text_length is the size of the text field in each record, so pass the value the records were
// built with, even when with_text is false; with_text only decides whether the text is kept.
FocasResult<std::vector<CncAlarm>> parse_alarm_messages(ByteView data, std::uint16_t text_length, bool with_text);
FocasResult<std::vector<ProgramEntry>> parse_program_entries(ByteView data);
// size_code selects the width of one value as a power of two and must be the one the bytes were
// written with.
FocasResult<std::vector<PmcValue>> parse_pmc_values(ByteView data, std::uint32_t first, std::uint8_t size_code);
std::string parse_text_field(ByteView data);

// Encoders for the simulator's answers.
Bytes encode_text_field(std::string_view text, std::size_t width, bool right_aligned);
Bytes encode_axis_names(const std::vector<std::pair<std::uint8_t, std::optional<std::uint8_t>>>& axes);
// One decimals count applies to the whole answer: 1.5 with 3 decimals is sent as 1500. Results
// beyond 32 bits are clamped.
Bytes encode_scaled_values(const std::vector<std::optional<double>>& values, std::size_t slots, std::uint8_t decimals);
Bytes encode_macro_values(const std::vector<std::optional<double>>& values);
Bytes encode_program_entries(const std::vector<ProgramEntry>& entries);
// Reading the result back takes the same text_length; longer texts are cut to it.
Bytes encode_alarm_messages(const std::vector<CncAlarm>& alarms, std::uint16_t text_length, bool with_text);
Bytes encode_program_numbers(std::int32_t running, std::int32_t main);
Bytes encode_nul_terminated(std::string_view text);
// Inverse of parse_pmc_values() for values that fit the chosen width.
Bytes pmc_value_bytes(const std::vector<std::uint32_t>& values, std::uint8_t size_code);

}  // namespace kelm::focas
