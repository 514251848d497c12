// Options of the ascii printer family: its template set, the line end of
// every frame and the reply patterns that accept or reject a command.
#pragma once

#include <optional>
#include <string>

#include "core/record_field.hpp"
#include "printer/proto/template_set.hpp"

namespace kelm::printer::proto {

struct AsciiOptions : TemplateSet {
    std::string terminator = "\r\n";
    // Without `ack` no reply is awaited.
    std::optional<std::string> ack;
    std::optional<std::string> nak;
    bool operator==(const AsciiOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct RecordInfo<printer::proto::AsciiOptions> {
    using O = printer::proto::AsciiOptions;
    static constexpr std::string_view name = "AsciiOptions";
    static inline const auto fields =
        join_fields(printer::proto::template_set_fields(),
                    FieldList{field("terminator", &O::terminator), field("ack", &O::ack), field("nak", &O::nak)});
};

}  // namespace kelm::core
