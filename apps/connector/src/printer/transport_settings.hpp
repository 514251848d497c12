// The byte-stream link of a printer or a code scanner: TCP to a host and
// port, or a serial line. One declaration reads it from the configuration
// file, from stored JSON and from API bodies, and writes it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::printer {

enum class Parity : std::uint8_t { none, even, odd };
enum class FlowControl : std::uint8_t { none, software, hardware };

struct TcpTransport {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const TcpTransport&) const = default;
};

struct SerialTransport {
    std::string path;
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;
    Parity parity = Parity::none;
    std::uint8_t stop_bits = 1;
    FlowControl flow_control = FlowControl::none;
    bool operator==(const SerialTransport&) const = default;
};

// Tagged by `kind`: "tcp" or "serial". Reading checks shapes and widths
// only; whether a host, port, path or baud rate is usable is left to the
// validation of the record that holds the link.
using TransportConfig = std::variant<TcpTransport, SerialTransport>;

// "tcp" or "serial".
std::string_view transport_kind(const TransportConfig& t);

}  // namespace kelm::printer

namespace kelm::core {

template <>
struct EnumInfo<printer::Parity> {
    static constexpr std::string_view name = "Parity";
    static constexpr std::array words = {word(printer::Parity::none, "none"), word(printer::Parity::even, "even"),
                                         word(printer::Parity::odd, "odd")};
};

template <>
struct EnumInfo<printer::FlowControl> {
    static constexpr std::string_view name = "FlowControl";
    static constexpr std::array words = {word(printer::FlowControl::none, "none"),
                                         word(printer::FlowControl::software, "software"),
                                         word(printer::FlowControl::hardware, "hardware")};
};

template <>
struct RecordInfo<printer::TcpTransport> {
    static constexpr std::string_view name = "Tcp";
    static inline const auto fields = FieldList{field("host", &printer::TcpTransport::host).required(),
                                                 field("port", &printer::TcpTransport::port).required()};
};

template <>
struct RecordInfo<printer::SerialTransport> {
    using S = printer::SerialTransport;
    static constexpr std::string_view name = "Serial";
    static inline const auto fields = FieldList{
        field("path", &S::path).required(), field("baud", &S::baud),           field("data_bits", &S::data_bits),
        field("parity", &S::parity),        field("stop_bits", &S::stop_bits), field("flow_control", &S::flow_control)};
};

template <>
struct ChoiceInfo<printer::TransportConfig> {
    static constexpr std::string_view name = "TransportConfig";
    static constexpr std::string_view tag = "kind";
    // Also `[kind, the members by position]`.
    static constexpr bool array_form = true;
    static inline const auto alternatives =
        std::tuple{alternative<printer::TcpTransport>("tcp"), alternative<printer::SerialTransport>("serial")};
};

}  // namespace kelm::core
