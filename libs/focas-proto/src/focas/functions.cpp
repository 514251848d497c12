/*
 * Turns the data of CNC answers into typed values and typed values back into the same layouts.
 * Decoders with a fixed layout check the byte count first and return UnexpectedPayload with the
 * call's name, so the reads at fixed offsets after the check stay in range. Once the size fits, an
 * odd field value becomes an unknown state or an absent number instead of an error. Positions,
 * macros and other fixed-point numbers share one 8-byte form, read by scaled() and written by
 * put_scaled() and put_absent(), so those three must change together. Nothing here keeps state
 * between calls.
 */
#include "focas/functions.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "focas/text.hpp"

namespace kelm::focas {
namespace {

// In this and the next six tables the position of a name is its wire value, so raw 1 reads
// "memory" here. Inserting or reordering entries changes the meaning of every later value.
constexpr std::array<std::string_view, 12> kAut = {
    "mdi",          "memory",          "no_selection",     "edit",      "handle", "jog",
    "teach_in_jog", "teach_in_handle", "incremental_feed", "reference", "remote", "test"};
constexpr std::array<std::string_view, 5> kRun = {"reset", "stop", "hold", "start", "mstr"};
constexpr std::array<std::string_view, 3> kMotion = {"none", "motion", "dwell"};
constexpr std::array<std::string_view, 2> kMstb = {"none", "fin"};
constexpr std::array<std::string_view, 4> kEmergency = {"normal", "emergency", "reset", "wait"};
constexpr std::array<std::string_view, 9> kAlarm = {"none",       "alarm",       "battery_low",      "fan",
                                                    "ps_warning", "fsb_warning", "insulate_warning", "encoder_warning",
                                                    "pmc_alarm"};
constexpr std::array<std::string_view, 6> kEdit = {"not_editing", "editing", "searching", "output", "input", "compare"};

constexpr std::array<std::string_view, 16> kAlarmTypeNames = {"parameter_switch_on",
                                                              "power_off_parameter",
                                                              "io_error",
                                                              "foreground_ps",
                                                              "overtravel",
                                                              "overheat",
                                                              "servo",
                                                              "data_io_error",
                                                              "macro",
                                                              "spindle",
                                                              "other_alarm",
                                                              "malfunction_prevention",
                                                              "background_ps",
                                                              "synchronized",
                                                              "external_message",
                                                              "pmc"};
// Runs parallel to kAlarmTypeNames. Code and index agree up to 13 and then part: index 14,
// external_message, is code 15, and index 15, pmc, is code 19.
constexpr std::array<std::uint32_t, 16> kAlarmTypeCodes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 19};

// A value past the table's end isn't an error: raw 4 against the four emergency names gives known
// = false, an empty name and the raw word kept. Names point at string literals, so the result may
// outlive the payload.
template <std::size_t N>
StateWord state(std::uint16_t raw, const std::array<std::string_view, N>& names) {
    if (raw < N) {
        return StateWord{raw, true, names[raw]};
    }
    return StateWord{raw, false, {}};
}

std::int32_t s32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(be32(p));
}
std::int16_t s16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(be16(p));
}

// Needs 8 readable bytes: a signed 32-bit mantissa, an unused byte, the radix, and two exponent
// bytes of which only the last is used unless both are 0xff, the mark for an absent value. With
// mantissa 123456, radix 10 and exponent 3 the result is 123.456.
std::optional<double> scaled(const std::uint8_t* p) {
    if (p[6] == 0xff && p[7] == 0xff) {
        return std::nullopt;
    }
    const std::uint8_t radix = p[5];
    // An unknown radix gives the same empty result as the absent mark, so callers can't tell the
    // two apart.
    if (radix != 2 && radix != 10) {
        return std::nullopt;
    }
    return static_cast<double>(s32(p)) / std::pow(static_cast<double>(radix), static_cast<double>(p[7]));
}

// The limits are tested before the cast because converting an out-of-range double to int32 is
// undefined in C++. NaN becomes 0, infinities end at the limits, and halves round away from zero,
// so -2.5 gives -3.
std::int32_t round_clamped(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    const double r = std::round(x);
    if (r <= -2147483648.0) return INT32_MIN;
    if (r >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

void put_scaled(Bytes& out, std::int32_t raw, std::uint8_t decimals) {
    put32(out, static_cast<std::uint32_t>(raw));
    out.insert(out.end(), {0x00, 0x0a, 0x00, decimals});
}

// The two 0xff bytes are what scaled() tests first; the zero mantissa and the radix 10 before them
// are ignored on reading.
void put_absent(Bytes& out) {
    out.insert(out.end(), {0, 0, 0, 0, 0x00, 0x0a, 0xff, 0xff});
}

// Finds the fewest decimals, 0 to 7, at which v becomes a whole number that fits the 32-bit
// mantissa: 12.5 fails at 0 and gives 125 at 1, so the result is 1.
std::uint8_t macro_decimals(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    constexpr double M = 2147483647.0;
    for (int d = 0; d <= 7; ++d) {
        const double x = v * std::pow(10.0, d);
        if (std::fabs(x) > M) {
            // One more decimal would overflow, so the last one that fitted is used: 250000000.4
            // isn't whole at 0 and too large at 1, which gives 0. A value too large even without
            // decimals also gives 0 and is clamped later by round_clamped().
            return static_cast<std::uint8_t>(d == 0 ? 0 : d - 1);
        }
        // Relative to the size of x, since scaling by a power of ten leaves rounding errors that
        // grow with it; the floor of 1.0 keeps the tolerance from vanishing near zero.
        const double tolerance = std::max(std::fabs(x), 1.0) * 1e-9;
        if (std::fabs(x - std::round(x)) <= tolerance) {
            return static_cast<std::uint8_t>(d);
        }
    }
    // Reached by fractions that never come out whole, such as 1/3. Eight decimals are used if the
    // mantissa still fits, here 33333333, otherwise seven.
    return std::fabs(v * 1e8) <= M ? 8 : 7;
}

// Values sit at the end of their 4-byte slot. The byte form is zero-extended and the half word
// sign-extended, so a slot of ff ff ff f6 reads 246 as a byte and -10 as a half word.
std::int32_t param_slot(const std::uint8_t* slot, std::uint16_t type, bool diagnosis) {
    const auto last_byte = static_cast<std::int32_t>(slot[3]);
    const auto half = static_cast<std::int32_t>(s16(slot + 2));
    const auto whole = s32(slot);
    // Diagnosis data numbers its types differently: type 1 is a half word here but a byte for
    // parameters, and type 2 is a whole word here but a half word there. Types not listed read the
    // whole slot in both cases.
    if (diagnosis) {
        switch (type) {
            case 0:
            case 3:
            case 4: return last_byte;
            case 1: return half;
            default: return whole;
        }
    }
    switch (type) {
        case 0:
        case 1: return last_byte;
        case 2: return half;
        default: return whole;
    }
}

}  // namespace

RequestSubPacket make_call(std::uint32_t function, std::int32_t a1, std::int32_t a2, std::int32_t a3, std::int32_t a4,
                           std::uint16_t cls) {
    RequestSubPacket call;
    call.cls = cls;
    call.function = function;
    call.args[0] = a1;
    call.args[1] = a2;
    call.args[2] = a3;
    call.args[3] = a4;
    return call;
}

// Code 15 gives index 14, while 14 isn't in the table and gives no index. The code is kept in raw
// either way, so an unknown type can still be sent back unchanged.
AlarmType AlarmType::from_wire(std::uint32_t code) {
    for (std::size_t i = 0; i < kAlarmTypeCodes.size(); ++i) {
        if (kAlarmTypeCodes[i] == code) {
            return AlarmType{static_cast<std::uint8_t>(i), code};
        }
    }
    return AlarmType{std::nullopt, code};
}

// at() throws std::out_of_range for an index above 15. Filling raw as well makes the result equal
// to what from_wire() returns for the same type.
AlarmType AlarmType::named(std::uint8_t index) {
    return AlarmType{index, kAlarmTypeCodes.at(index)};
}

// A set index wins over raw and is used unchecked, so it has to be 0 to 15.
std::uint32_t AlarmType::wire_code() const {
    return index ? kAlarmTypeCodes[*index] : raw;
}

std::string_view AlarmType::name() const {
    return index ? kAlarmTypeNames[*index] : std::string_view{};
}

FocasResult<SysInfo> parse_sysinfo(ByteView data) {
    // Longer answers are accepted and their tail ignored; the five text fields end exactly at byte
    // 18.
    if (data.size() < 18) {
        return std::unexpected(
            FocasError::unexpected_payload("sysinfo", fmt::format("{} bytes, expected 18", data.size())));
    }
    SysInfo info;
    info.addinfo = be16(&data[0]);
    info.max_axis = be16(&data[2]);
    info.cnc_type = parse_text_field(data.subspan(4, 2));
    info.mt_type = parse_text_field(data.subspan(6, 2));
    info.series = parse_text_field(data.subspan(8, 4));
    info.version = parse_text_field(data.subspan(12, 4));
    info.axes = parse_text_field(data.subspan(16, 2));
    return info;
}

FocasResult<StatInfo> parse_statinfo(ByteView data) {
    if (data.size() != 14 && data.size() != 18) {
        return std::unexpected(
            FocasError::unexpected_payload("statinfo", fmt::format("{} bytes, expected 14 (or 18)", data.size())));
    }
    // The 18-byte form carries 4 extra bytes in front, which are skipped; after them both forms
    // hold the same seven 16-bit words.
    const std::uint8_t* p = data.data() + (data.size() == 18 ? 4 : 0);
    StatInfo s;
    s.aut = state(be16(p), kAut);
    s.run = state(be16(p + 2), kRun);
    s.motion = state(be16(p + 4), kMotion);
    s.mstb = state(be16(p + 6), kMstb);
    s.emergency = state(be16(p + 8), kEmergency);
    s.alarm = state(be16(p + 10), kAlarm);
    s.edit = state(be16(p + 12), kEdit);
    return s;
}

FocasResult<std::uint32_t> parse_alarm_bits(ByteView data) {
    if (data.size() != 4) {
        return std::unexpected(
            FocasError::unexpected_payload("alarm", fmt::format("{} bytes, expected 4", data.size())));
    }
    return be32(data.data());
}

FocasResult<ProgramNumbers> parse_program_numbers(ByteView data) {
    if (data.size() < 8) {
        return std::unexpected(
            FocasError::unexpected_payload("program number", fmt::format("{} bytes, expected 8", data.size())));
    }
    return ProgramNumbers{s32(&data[0]), s32(&data[4])};
}

FocasResult<std::int32_t> parse_sequence_number(ByteView data) {
    if (data.size() < 4) {
        return std::unexpected(
            FocasError::unexpected_payload("sequence number", fmt::format("{} bytes, expected 4", data.size())));
    }
    return s32(data.data());
}

FocasResult<ExecutingBlock> parse_executing_block(ByteView data) {
    if (data.size() < 4) {
        return std::unexpected(FocasError::unexpected_payload(
            "executing block", fmt::format("{} bytes, expected at least 4", data.size())));
    }
    // With exactly 4 bytes the subspan is empty but still valid, so a block number without text is
    // accepted.
    return ExecutingBlock{s32(data.data()), nul_ended_text(data.subspan(4))};
}

std::string parse_program_name(ByteView data) {
    return nul_ended_text(data);
}

// Two results can be missing here: a wrong size is an error, while an absent value is a success
// holding an empty optional.
FocasResult<std::optional<double>> parse_scaled_value(ByteView data, std::string_view function) {
    if (data.size() != 8) {
        return std::unexpected(
            FocasError::unexpected_payload(function, fmt::format("{} bytes, expected 8", data.size())));
    }
    return scaled(data.data());
}

// Empty data passes the size check and gives an empty list. Absent entries stay in the list as
// empty optionals, so a position still matches its axis or slot.
FocasResult<std::vector<std::optional<double>>> parse_scaled_values(ByteView data, std::string_view function) {
    if (data.size() % 8 != 0) {
        return std::unexpected(
            FocasError::unexpected_payload(function, fmt::format("{} bytes is not a multiple of 8", data.size())));
    }
    std::vector<std::optional<double>> values;
    values.reserve(data.size() / 8);
    for (std::size_t i = 0; i < data.size(); i += 8) {
        values.push_back(scaled(&data[i]));
    }
    return values;
}

FocasResult<std::vector<AxisName>> parse_axis_names(ByteView data) {
    if (data.size() % 4 != 0) {
        return std::unexpected(
            FocasError::unexpected_payload("axis names", fmt::format("{} bytes is not a multiple of 4", data.size())));
    }
    std::vector<AxisName> axes;
    for (std::size_t i = 0; i < data.size(); i += 4) {
        AxisName axis{static_cast<char>(data[i]), std::nullopt};
        // The suffix is the first non-zero byte of the three after the name, wherever it stands:
        // 'X', 0, '1', 0 gives X with suffix 1. Later bytes are ignored.
        for (std::size_t k = 1; k < 4; ++k) {
            if (data[i + k] != 0) {
                axis.suffix = static_cast<char>(data[i + k]);
                break;
            }
        }
        axes.push_back(axis);
    }
    return axes;
}

FocasResult<std::vector<MacroValue>> parse_macro_values(ByteView data, std::uint32_t first) {
    // Unlike parse_scaled_values(), empty data is an error here.
    if (data.empty() || data.size() % 8 != 0) {
        return std::unexpected(FocasError::unexpected_payload(
            "macro read", fmt::format("{} bytes is not a positive multiple of 8", data.size())));
    }
    std::vector<MacroValue> values;
    for (std::size_t i = 0; i < data.size(); i += 8) {
        // Records carry no number of their own, so it's counted up from first: with first 100 the
        // record at byte 8 is macro 101.
        values.push_back(MacroValue{first + static_cast<std::uint32_t>(i / 8), scaled(&data[i])});
    }
    return values;
}

FocasResult<std::vector<ParameterValue>> parse_param_data(ByteView data, bool diagnosis, std::uint16_t max_axis,
                                                          std::uint16_t axis_count) {
    // Each record reserves max_axis slots whether they are used or not, so max_axis 3 makes 20
    // bytes. The 8-byte head keeps the divisor above zero even for max_axis 0.
    const std::size_t record = 8 + 4 * std::size_t{max_axis};
    if (data.empty() || data.size() % record != 0) {
        return std::unexpected(FocasError::unexpected_payload(
            diagnosis ? "diagnosis read" : "parameter read",
            fmt::format("{} bytes is not a multiple of {} (max_axis {})", data.size(), record, max_axis)));
    }
    std::vector<ParameterValue> out;
    for (std::size_t at = 0; at < data.size(); at += record) {
        const std::uint8_t* p = &data[at];
        ParameterValue value{be32(p), s16(p + 4), be16(p + 6), {}};
        // Axis -1 means one value for each slot; otherwise only the first slot counts. The min()
        // stops a record without slots from being read past its end.
        const std::size_t slots = value.axis == -1 ? max_axis : std::min<std::size_t>(1, max_axis);
        for (std::size_t s = 0; s < slots; ++s) {
            value.values.push_back(param_slot(p + 8 + 4 * s, value.data_type, diagnosis));
        }
        // Drops the slots of axes the machine doesn't have: 8 slots with axis_count 3 leave 3
        // values. An axis_count of 0 keeps them all.
        if (axis_count > 0 && value.axis == -1 && value.values.size() > axis_count) {
            value.values.resize(axis_count);
        }
        out.push_back(std::move(value));
    }
    return out;
}

FocasResult<std::vector<CncAlarm>> parse_alarm_messages(ByteView data, std::uint16_t text_length, bool with_text) {
    const std::size_t record = 16 + std::size_t{text_length};
    // No alarms means empty data, which passes and gives an empty list.
    if (data.size() % record != 0) {
        return std::unexpected(FocasError::unexpected_payload(
            "alarm message", fmt::format("{} bytes is not a multiple of {}", data.size(), record)));
    }
    std::vector<CncAlarm> alarms;
    for (std::size_t at = 0; at < data.size(); at += record) {
        const std::uint8_t* p = &data[at];
        CncAlarm alarm{s32(p), AlarmType::from_wire(be32(p + 4)), s32(p + 8), std::nullopt};
        const std::int32_t length = s32(p + 12);
        // The sign is checked before the cast, as a negative length would turn into a huge size.
        // The min() then holds it to the field, so a length of 200 in a 32-byte field takes 32
        // bytes and can't run into the next record.
        if (with_text && length > 0) {
            const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), text_length);
            alarm.text = nul_ended_text(data.subspan(at + 16, take));
        }
        alarms.push_back(std::move(alarm));
    }
    return alarms;
}

FocasResult<std::vector<ProgramEntry>> parse_program_entries(ByteView data) {
    // One entry is two 32-bit words and a 64-byte comment field, 72 bytes together.
    if (data.size() % 72 != 0) {
        return std::unexpected(FocasError::unexpected_payload(
            "program list", fmt::format("{} bytes is not a multiple of {}", data.size(), 72)));
    }
    std::vector<ProgramEntry> entries;
    for (std::size_t at = 0; at < data.size(); at += 72) {
        entries.push_back(ProgramEntry{be32(&data[at]), be32(&data[at + 4]), nul_ended_text(data.subspan(at + 8, 64))});
    }
    return entries;
}

FocasResult<std::vector<PmcValue>> parse_pmc_values(ByteView data, std::uint32_t first, std::uint8_t size_code) {
    // Codes 0, 1 and 2 give 1, 2 and 4 bytes; the min() treats larger codes as 2.
    const std::size_t size = std::size_t{1} << std::min<std::uint8_t>(size_code, 2);
    if (data.empty() || data.size() % size != 0) {
        return std::unexpected(FocasError::unexpected_payload(
            "pmc read", fmt::format("{} bytes is not a positive multiple of {}", data.size(), size)));
    }
    std::vector<PmcValue> values;
    for (std::size_t at = 0; at < data.size(); at += size) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < size; ++k) {
            // The high byte comes first, so 12 34 becomes 0x1234. Nothing is sign-extended; a
            // caller that wants signed values has to convert by size.
            v = (v << 8) | data[at + k];
        }
        // The address advances by bytes, not by values: two-byte values from 100 get 100, 102,
        // 104.
        values.push_back(PmcValue{first + static_cast<std::uint32_t>(at), v});
    }
    return values;
}

// Pads with spaces and cuts text that is too long at its end: "M" in width 2, right-aligned, gives
// " M", and "123456" in width 4 gives "1234".
Bytes encode_text_field(std::string_view text, std::size_t width, bool right_aligned) {
    const std::string_view cut = text.substr(0, std::min(width, text.size()));
    Bytes out(width, 0x20);
    const std::size_t at = right_aligned ? width - cut.size() : 0;
    std::memcpy(out.data() + at, cut.data(), cut.size());
    return out;
}

Bytes encode_axis_names(const std::vector<std::pair<std::uint8_t, std::optional<std::uint8_t>>>& axes) {
    Bytes out;
    for (const auto& [name, suffix] : axes) {
        // A missing suffix is written as 0, which parse_axis_names() reads back as none.
        out.insert(out.end(), {name, suffix.value_or(0), 0, 0});
    }
    return out;
}

Bytes encode_scaled_values(const std::vector<std::optional<double>>& values, std::size_t slots, std::uint8_t decimals) {
    Bytes out;
    const double scale = std::pow(10.0, decimals);
    // The slot count, at least 1, decides the length of the answer, not the number of values:
    // surplus values are dropped.
    for (std::size_t i = 0; i < std::max<std::size_t>(slots, 1); ++i) {
        if (i >= values.size()) {
            // A slot without a value is sent as a real 0, whereas an empty optional in the list is
            // sent as absent.
            put_scaled(out, 0, decimals);
        } else if (!values[i]) {
            put_absent(out);
        } else {
            put_scaled(out, round_clamped(*values[i] * scale), decimals);
        }
    }
    return out;
}

Bytes encode_macro_values(const std::vector<std::optional<double>>& values) {
    Bytes out;
    for (const auto& v : values) {
        if (!v) {
            put_absent(out);
            continue;
        }
        // Each value gets its own decimals, so 12.5 is sent as 125 with 1 and 3 as 3 with 0 in the
        // same answer.
        const std::uint8_t d = macro_decimals(*v);
        put_scaled(out, round_clamped(*v * std::pow(10.0, d)), d);
    }
    return out;
}

Bytes encode_program_entries(const std::vector<ProgramEntry>& entries) {
    Bytes out;
    for (const auto& e : entries) {
        put32(out, e.number);
        put32(out, e.size);
        Bytes field(64, 0);
        // At most 63 bytes are copied, so the zero-filled field always ends in a NUL.
        std::memcpy(field.data(), e.comment.data(), std::min<std::size_t>(e.comment.size(), 63));
        out.insert(out.end(), field.begin(), field.end());
    }
    return out;
}

Bytes encode_alarm_messages(const std::vector<CncAlarm>& alarms, std::uint16_t text_length, bool with_text) {
    Bytes out;
    for (const auto& a : alarms) {
        put32(out, static_cast<std::uint32_t>(a.number));
        put32(out, a.type.wire_code());
        put32(out, static_cast<std::uint32_t>(a.axis));
        // Without text the length is 0, but the field of text_length zeros still follows, since
        // the decoder expects records of equal size. Text that fills the field has no NUL; the
        // length marks its end.
        const std::size_t length = with_text && a.text ? std::min<std::size_t>(a.text->size(), text_length) : 0;
        put32(out, static_cast<std::uint32_t>(length));
        Bytes field(text_length, 0);
        if (length > 0) {
            std::memcpy(field.data(), a.text->data(), length);
        }
        out.insert(out.end(), field.begin(), field.end());
    }
    return out;
}

Bytes encode_program_numbers(std::int32_t running, std::int32_t main) {
    Bytes out;
    put32(out, static_cast<std::uint32_t>(running));
    put32(out, static_cast<std::uint32_t>(main));
    return out;
}

Bytes encode_nul_terminated(std::string_view text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes pmc_value_bytes(const std::vector<std::uint32_t>& values, std::uint8_t size_code) {
    const std::size_t size = std::size_t{1} << std::min<std::uint8_t>(size_code, 2);
    Bytes out;
    for (std::uint32_t v : values) {
        Bytes four;
        put32(four, v);
        // Keeps only the last bytes of the four, so 0x1234 with size code 0 is sent as 34; higher
        // bits are lost without an error.
        out.insert(out.end(), four.end() - static_cast<std::ptrdiff_t>(size), four.end());
    }
    return out;
}

}  // namespace kelm::focas
