// The working set from which a polling adapter derives a record's `quality`
// and `valueQuality`: the overall level and the levels of the machine fields
// that mapped values set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/machine_record.hpp"

namespace kelm::sources {

struct QualityMarks {
    std::optional<core::DataQuality> overall;
    core::ValueQualityMap paths;

    // After a value is stored: good unless a level is already set.
    void value_stored() {
        if (!overall) overall = core::DataQuality::good;
    }
};

// Raises `overall` to `level` (always, even when the reading sets nothing)
// and marks every field the reading sets; the last mark of a path wins.
void mark_machine_fields(QualityMarks& marks, const core::MappedReading& reading, core::DataQuality level);

// Sets one path's level; `overall` stays as it is.
void mark_path(QualityMarks& marks, std::string_view path, core::DataQuality level);

struct FinishedQuality {
    std::optional<core::DataQuality> quality;
    core::ValueQualityMap value_quality;
};

// `quality` is `overall`; `valueQuality` keeps the paths whose level differs
// from it (all of them when it is unset).
FinishedQuality finish_quality(const QualityMarks& marks);

}  // namespace kelm::sources
