// The printer families and their option sets. A printer entry names its
// family under `protocol` and writes that family's options beside it; the
// family table here is the one place that ties a name to its options.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/record_field.hpp"
#include "printer/proto/ascii_options.hpp"
#include "printer/proto/domino_options.hpp"
#include "printer/proto/eotsum_options.hpp"
#include "printer/proto/hitachi_options.hpp"
#include "printer/proto/markem_imaje_options.hpp"
#include "printer/proto/sato_options.hpp"
#include "printer/proto/tsc_options.hpp"
#include "printer/proto/zebra_options.hpp"
#include "printer/proto/zipher_options.hpp"

namespace kelm::printer::proto {

// In the order in which reading messages list the names.
enum class PrinterProtocol : std::uint8_t { markem_imaje, hitachi, zipher, eotsum, ascii, domino, zebra, tsc, sato };

// One option set per family; the alternative's index is the family's
// PrinterProtocol value.
using ProtocolSettings = std::variant<MarkemImajeOptions, HitachiOptions, ZipherOptions, EotsumOptions, AsciiOptions,
                                      DominoOptions, ZebraOptions, TscOptions, SatoOptions>;

struct PrinterFamily {
    PrinterProtocol protocol;
    std::string_view name;
};

// Every family, in PrinterProtocol order.
std::span<const PrinterFamily> printer_families();

// "zebra", "markem_imaje", ...
std::string_view protocol_name(PrinterProtocol p);
// Exact, lower-case names only.
std::optional<PrinterProtocol> parse_printer_protocol(std::string_view name);
PrinterProtocol protocol_of(const ProtocolSettings& settings);
// The option set a printer of this family has when it writes no options.
ProtocolSettings default_settings(PrinterProtocol p);

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct EnumInfo<printer::proto::PrinterProtocol> {
    using P = printer::proto::PrinterProtocol;
    static constexpr std::string_view name = "PrinterProtocol";
    static constexpr std::array words = {word(P::markem_imaje, "markem_imaje"),
                                         word(P::hitachi, "hitachi"),
                                         word(P::zipher, "zipher"),
                                         word(P::eotsum, "eotsum"),
                                         word(P::ascii, "ascii"),
                                         word(P::domino, "domino"),
                                         word(P::zebra, "zebra"),
                                         word(P::tsc, "tsc"),
                                         word(P::sato, "sato")};
};

// The family's options are read from the same map as the `protocol` key;
// keys that belong to no option of the chosen family are ignored.
template <>
struct ChoiceInfo<printer::proto::ProtocolSettings> {
    static constexpr std::string_view name = "PrinterProtocol";
    static constexpr std::string_view tag = "protocol";
    static inline const auto alternatives = std::tuple{
        alternative<printer::proto::MarkemImajeOptions>("markem_imaje"),
        alternative<printer::proto::HitachiOptions>("hitachi"),
        alternative<printer::proto::ZipherOptions>("zipher"),
        alternative<printer::proto::EotsumOptions>("eotsum"),
        alternative<printer::proto::AsciiOptions>("ascii"),
        alternative<printer::proto::DominoOptions>("domino"),
        alternative<printer::proto::ZebraOptions>("zebra"),
        alternative<printer::proto::TscOptions>("tsc"),
        alternative<printer::proto::SatoOptions>("sato"),
    };
};

}  // namespace kelm::core
