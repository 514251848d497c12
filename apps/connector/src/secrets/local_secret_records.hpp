// The records of the local secrets file's sealed plaintext:
// {"secrets":{name:{"value":..,"updated_at":..}}}. Other members are
// skipped; a name given twice keeps the later entry.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace kelm::secrets {

struct LocalEntry {
    std::string value;
    // As the store wrote it; never interpreted.
    std::string updated_at;
};

struct LocalDoc {
    std::map<std::string, LocalEntry> secrets;
};

}  // namespace kelm::secrets

namespace kelm::core {

template <>
struct RecordInfo<secrets::LocalEntry> {
    using R = secrets::LocalEntry;
    static constexpr std::string_view name = "LocalEntry";
    static constexpr bool array_form = true;
    static inline const auto fields =
        FieldList{field("value", &R::value).required(), field("updated_at", &R::updated_at).required()};
};

template <>
struct RecordInfo<secrets::LocalDoc> {
    using R = secrets::LocalDoc;
    static constexpr std::string_view name = "LocalDoc";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("secrets", &R::secrets).required()};
};

}  // namespace kelm::core
