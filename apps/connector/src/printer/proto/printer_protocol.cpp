#include "printer/proto/printer_protocol.hpp"

#include <type_traits>

namespace kelm::printer::proto {

namespace {

constexpr std::array<PrinterFamily, 9> kFamilies = {{
    {PrinterProtocol::markem_imaje, "markem_imaje"},
    {PrinterProtocol::hitachi, "hitachi"},
    {PrinterProtocol::zipher, "zipher"},
    {PrinterProtocol::eotsum, "eotsum"},
    {PrinterProtocol::ascii, "ascii"},
    {PrinterProtocol::domino, "domino"},
    {PrinterProtocol::zebra, "zebra"},
    {PrinterProtocol::tsc, "tsc"},
    {PrinterProtocol::sato, "sato"},
}};

static_assert(std::variant_size_v<ProtocolSettings> == kFamilies.size());

template <PrinterProtocol P, class Options>
constexpr bool holds_at =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(P), ProtocolSettings>, Options>;
static_assert(holds_at<PrinterProtocol::markem_imaje, MarkemImajeOptions>);
static_assert(holds_at<PrinterProtocol::hitachi, HitachiOptions>);
static_assert(holds_at<PrinterProtocol::zipher, ZipherOptions>);
static_assert(holds_at<PrinterProtocol::eotsum, EotsumOptions>);
static_assert(holds_at<PrinterProtocol::ascii, AsciiOptions>);
static_assert(holds_at<PrinterProtocol::domino, DominoOptions>);
static_assert(holds_at<PrinterProtocol::zebra, ZebraOptions>);
static_assert(holds_at<PrinterProtocol::tsc, TscOptions>);
static_assert(holds_at<PrinterProtocol::sato, SatoOptions>);

template <std::size_t... I>
ProtocolSettings make_default(std::size_t index, std::index_sequence<I...>) {
    ProtocolSettings out;
    ((index == I ? (out.emplace<I>(), void()) : void()), ...);
    return out;
}

}  // namespace

std::span<const PrinterFamily> printer_families() {
    return kFamilies;
}

std::string_view protocol_name(PrinterProtocol p) {
    return kFamilies[static_cast<std::size_t>(p)].name;
}

std::optional<PrinterProtocol> parse_printer_protocol(std::string_view name) {
    for (const auto& f : kFamilies)
        if (f.name == name) return f.protocol;
    return std::nullopt;
}

PrinterProtocol protocol_of(const ProtocolSettings& settings) {
    return kFamilies[settings.index()].protocol;
}

ProtocolSettings default_settings(PrinterProtocol p) {
    return make_default(static_cast<std::size_t>(p), std::make_index_sequence<std::variant_size_v<ProtocolSettings>>{});
}

}  // namespace kelm::printer::proto
