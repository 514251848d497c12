// Running a compiled program over one record: the condition, the drop flag,
// then the assignments written into a copy of the record.
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/machine_field_errors.hpp"
#include "dsl/dsl_eval.hpp"
#include "dsl/dsl_program.hpp"

namespace kelm::dsl {

namespace {

std::optional<std::string> text_or_cleared(const DslValue& value) {
    if (value.is_null()) return std::nullopt;
    return value.to_text();
}

// Whole numbers of safe size stay integers so that `set metadata.n = 3`
// stores 3, not 3.0; NaN and the infinities have no JSON number.
nlohmann::json json_of(const DslValue& value) {
    if (const auto* n = value.as_num()) {
        if (!std::isfinite(*n)) return nullptr;
        if (std::trunc(*n) == *n && std::fabs(*n) < 1e16) return static_cast<std::int64_t>(*n);
        return *n;
    }
    if (const auto* s = value.as_str()) return *s;
    if (const auto* b = value.as_bool()) return *b;
    return nullptr;
}

// The compiler refuses most of these targets already; a program built by
// hand reaches them only here.
Result<void> assign(core::CanonicalMachineData& out, const std::vector<std::string>& target, const DslValue& value) {
    if (target.empty()) return fail("empty set path");
    const std::string& root = target[0];
    if (root == "status") {
        if (target.size() < 2) return fail("set path ends at `status`");
        const std::string& field = target[1];
        if (field == "state") {
            const std::string text = value.to_text();
            const auto state = core::run_state_parse(text);
            if (!state) return fail(core::invalid_machine_state_error(text));
            out.status.state = *state;
        } else if (field == "alarm_code") {
            out.status.alarm_code = text_or_cleared(value);
        } else if (field == "alarm_message") {
            out.status.alarm_message = text_or_cleared(value);
        } else {
            return fail(fmt::format("cannot set status.{}", field));
        }
        return {};
    }
    if (root == "machine") {
        if (target.size() < 2) return fail("set path ends at `machine`");
        const std::string& field = target[1];
        if (field == "id") {
            std::string text = value.to_text();
            if (text.empty()) return fail(core::invalid_machine_id_error(text));
            out.machine.id = std::move(text);
        } else if (field == "name") {
            out.machine.name = text_or_cleared(value);
        } else {
            return fail(fmt::format("cannot set machine.{}", field));
        }
        return {};
    }
    if (root == "metadata") {
        // `metadata` alone names no member: nothing to write.
        if (target.size() < 2) return {};
        // Segments always name object members, digits included; whatever
        // stands in the way of the walk gives way to an empty object.
        nlohmann::json* at = &out.metadata[target[1]];
        for (std::size_t i = 2; i < target.size(); ++i) {
            if (!at->is_object()) *at = nlohmann::json::object();
            at = &(*at)[target[i]];
        }
        *at = json_of(value);
        return {};
    }
    return fail(fmt::format("cannot set `{}` (set metadata.*/status.state/machine.*)", root));
}

Result<bool> passes_condition(const DslProgram& program, const core::CanonicalMachineData& record) {
    if (program.condition) {
        auto value = dsl_eval(*program.condition, record);
        if (!value) return fail(std::move(value.error()));
        if (!value->truth()) return false;
    }
    // After the condition, so that its errors show even in a dropping program.
    return !program.drop;
}

}  // namespace

Result<std::optional<core::CanonicalMachineData>> DslProgram::run(const core::CanonicalMachineData& record) const {
    auto passes = passes_condition(*this, record);
    if (!passes) return fail(std::move(passes.error()));
    if (!*passes) return std::optional<core::CanonicalMachineData>{};
    std::optional<core::CanonicalMachineData> kept(record);
    for (const auto& set : assignments) {
        // Every value is read from the input, never from the copy.
        auto value = dsl_eval(set.value, record);
        if (!value) return fail(std::move(value.error()));
        if (auto written = assign(*kept, set.target, *value); !written) return fail(std::move(written.error()));
    }
    return kept;
}

Result<bool> DslProgram::keeps(const core::CanonicalMachineData& record) const {
    auto passes = passes_condition(*this, record);
    if (!passes || !*passes || assignments.empty()) return passes;
    auto kept = run(record);
    if (!kept) return fail(std::move(kept.error()));
    return kept->has_value();
}

}  // namespace kelm::dsl
