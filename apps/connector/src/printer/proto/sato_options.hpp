// Options of the sato (SBPL) printer family: inline templates, the status
// check before a job and the single-byte code page of the text sent.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

enum class PrinterEncoding : std::uint8_t { ascii, latin1 };

struct SatoOptions {
    std::map<std::string, std::string> templates;
    bool precheck = true;
    PrinterEncoding encoding = PrinterEncoding::ascii;
    bool operator==(const SatoOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct EnumInfo<printer::proto::PrinterEncoding> {
    static constexpr std::string_view name = "PrinterEncoding";
    static constexpr std::array words = {word(printer::proto::PrinterEncoding::ascii, "ascii"),
                                         word(printer::proto::PrinterEncoding::latin1, "latin1")};
};

template <>
struct RecordInfo<printer::proto::SatoOptions> {
    using O = printer::proto::SatoOptions;
    static constexpr std::string_view name = "SatoOptions";
    static inline const auto fields = FieldList{field("templates", &O::templates).skip_empty(),
                                                 field("precheck", &O::precheck), field("encoding", &O::encoding)};
};

}  // namespace kelm::core
