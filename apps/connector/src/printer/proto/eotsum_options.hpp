// Options of the eotsum printer family: its template set alone.
#pragma once

#include "core/record_field.hpp"
#include "printer/proto/template_set.hpp"

namespace kelm::printer::proto {

struct EotsumOptions : TemplateSet {
    bool operator==(const EotsumOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct RecordInfo<printer::proto::EotsumOptions> {
    static constexpr std::string_view name = "EotsumOptions";
    static inline const auto fields = printer::proto::template_set_fields();
};

}  // namespace kelm::core
