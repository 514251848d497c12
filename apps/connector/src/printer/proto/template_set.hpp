// The text templates of the template-driven families (eotsum, ascii): how a
// message is chosen, how field data, the counter and a status request are
// sent, and the field values used until a job has sent its own. Their keys
// stand directly in the printer entry.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

struct TemplateSet {
    std::optional<std::string> select;
    std::optional<std::string> data;
    std::optional<std::string> counter;
    std::optional<std::string> status;
    std::map<std::string, std::string> defaults;
    bool operator==(const TemplateSet&) const = default;
};

// Field declarations of the five keys, shared by every family that renders
// templates (its options record derives from TemplateSet).
constexpr auto template_set_fields() {
    using core::field;
    return core::FieldList{
        field("select", &TemplateSet::select),
        field("data", &TemplateSet::data),
        field("counter", &TemplateSet::counter),
        field("status", &TemplateSet::status),
        field("defaults", &TemplateSet::defaults).skip_empty(),
    };
}

}  // namespace kelm::printer::proto
