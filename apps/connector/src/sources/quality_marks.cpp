/*
 * Collects quality levels while readings are mapped, then reduces them to one overall level and
 * the paths that differ from it.
 */
#include "sources/quality_marks.hpp"

#include <fmt/format.h>

namespace kelm::sources {

void mark_machine_fields(QualityMarks& marks, const core::MappedReading& reading, core::DataQuality level) {
    // With no level yet, the first mark is taken as it is; later ones are combined, so a good mark
    // does not undo a worse one.
    marks.overall = marks.overall ? core::worst_quality(*marks.overall, level) : level;
    if (reading.state) marks.paths["status.state"] = level;
    if (reading.axis) marks.paths[fmt::format("axis.{}.position", reading.axis->name)] = level;
    if (reading.spindle_speed) marks.paths["spindle.speed"] = level;
}

void mark_path(QualityMarks& marks, std::string_view path, core::DataQuality level) {
    marks.paths[std::string(path)] = level;
}

FinishedQuality finish_quality(const QualityMarks& marks) {
    FinishedQuality out;
    out.quality = marks.overall;
    for (const auto& [path, level] : marks.paths)
        if (!marks.overall || level != *marks.overall) out.value_quality.emplace(path, level);
    return out;
}

}  // namespace kelm::sources
