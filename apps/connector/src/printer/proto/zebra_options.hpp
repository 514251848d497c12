// Options of the zebra (ZPL) printer family: where stored formats live,
// inline templates, the status check before a job and the optional
// confirmation that the labels were printed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

struct ZebraOptions {
    std::string drive = "E:";
    std::map<std::string, std::string> templates;
    bool precheck = true;
    bool confirm = false;
    std::uint64_t confirm_timeout_ms = 30000;
    std::uint64_t confirm_poll_ms = 500;
    bool operator==(const ZebraOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct RecordInfo<printer::proto::ZebraOptions> {
    using O = printer::proto::ZebraOptions;
    static constexpr std::string_view name = "ZebraOptions";
    static inline const auto fields = FieldList{field("drive", &O::drive),
                                                 field("templates", &O::templates).skip_empty(),
                                                 field("precheck", &O::precheck),
                                                 field("confirm", &O::confirm),
                                                 field("confirm_timeout_ms", &O::confirm_timeout_ms),
                                                 field("confirm_poll_ms", &O::confirm_poll_ms)};
};

}  // namespace kelm::core
