// The `focas-probe` field tool: read one CNC with the native client, save a
// report and a frame capture, print the values to compare with the CNC
// screen and, when a FOCAS2 library is at hand, diff against it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/focas/focas_reading.hpp"
#include "sources/focas/probe/probe_report.hpp"

namespace kelm::sources::focas {

std::string_view focas_probe_usage();

struct NumberAxis {
    std::uint32_t number = 0;
    std::int32_t axis = 0;
    bool operator==(const NumberAxis&) const = default;
};

struct ProbeCommandOptions {
    std::string host;
    std::uint16_t port = 8193;
    std::optional<std::string> library;
    std::optional<std::string> out;
    std::uint32_t timeout_ms = 5000;
    std::vector<std::uint32_t> macros{100, 500, 501};
    std::vector<NumberAxis> params{{1020, -1}, {3401, 0}, {3741, 0}, {6711, 0}, {6712, 0}};
    std::vector<NumberAxis> diags{{308, -1}, {309, -1}};
    std::vector<kelm::focas::PmcRange> pmc{
        {kelm::focas::PmcArea::X, kelm::focas::PmcDataType::Byte, 0, 4},
        {kelm::focas::PmcArea::Y, kelm::focas::PmcDataType::Byte, 0, 4},
        {kelm::focas::PmcArea::R, kelm::focas::PmcDataType::Byte, 0, 4},
        {kelm::focas::PmcArea::D, kelm::focas::PmcDataType::Word, 2204, 1},
    };
    bool list_programs = false;
    std::uint16_t exec_block_chars = 64;
    double tolerance_mm = 0.001;
};

// The options, "help" (as none) or the error text.
std::expected<std::optional<ProbeCommandOptions>, std::string> parse_probe_options(std::span<const std::string> args);
std::expected<NumberAxis, std::string> parse_number_axis(std::string_view text, std::string_view label);
std::expected<std::vector<std::uint32_t>, std::string> parse_macro_list(std::string_view text);
std::expected<kelm::focas::PmcRange, std::string> parse_pmc_range(std::string_view text);
std::string default_library_name();

struct ComparisonRow {
    std::string item;
    std::string native;
    std::string library;
    bool same = false;
    bool operator==(const ComparisonRow&) const = default;
};

std::vector<ComparisonRow> compare_readings(const FocasReading& native, const FocasReading& library,
                                            double tolerance_mm);
// The table, the warnings and the verdict as printed.
std::string render_comparison(const std::vector<ComparisonRow>& rows, const FocasReading& native,
                              const FocasReading& library, const std::string& library_path);
std::string comparison_json(const std::vector<ComparisonRow>& rows, const FocasReading& native,
                            const FocasReading& library, const std::string& library_path, double tolerance_mm);
std::string render_probe_text(const std::string& host, std::uint16_t port, const kelm::focas::ProbeReport& report);
std::map<std::string, kelm::focas::OrderedJson> probe_meta(const std::string& host, std::uint16_t port,
                                                           const std::optional<std::string>& controller);
// Writes (creating or replacing) `dir`/`name`; the error "{path}: {system error}".
std::expected<void, std::string> write_probe_file(const std::string& dir, const std::string& name,
                                                  std::string_view bytes);

// The whole command; the exit status 0, 1 or 2.
int run_focas_probe_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kelm::sources::focas
