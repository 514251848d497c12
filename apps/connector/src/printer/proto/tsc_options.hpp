// Options of the tsc (TSPL) printer family: inline templates and the status
// check before a job.
#pragma once

#include <map>
#include <string>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

struct TscOptions {
    std::map<std::string, std::string> templates;
    bool precheck = true;
    bool operator==(const TscOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct RecordInfo<printer::proto::TscOptions> {
    using O = printer::proto::TscOptions;
    static constexpr std::string_view name = "TscOptions";
    static inline const auto fields =
        FieldList{field("templates", &O::templates).skip_empty(), field("precheck", &O::precheck)};
};

}  // namespace kelm::core
