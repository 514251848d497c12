/*
 * Turns a printer node's settings and one record into print jobs and the trace context logged with
 * them. Jobs come either from the node's own templates, through shared_job_parts, or from an entry
 * carried by the record, through job_from_entry. build_job_traces then makes one trace per job,
 * and print_trace_json gives a trace its JSON form. Throughout, empty text is treated as no value.
 */
#include "nodes/printing/print_jobs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/values/record_path.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline::nodes::printing {

namespace {

// The value's text when it has one and it is not empty.
std::optional<std::string> usable_text(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    auto text = values::scalar_to_text(*value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// A template that renders to nothing counts as not set, as when its only placeholder finds no
// value.
std::optional<std::string> rendered(const std::optional<std::string>& t, const nlohmann::json& record) {
    if (!t) return std::nullopt;
    auto text = render_text_template(*t, record);
    if (text.empty()) return std::nullopt;
    return text;
}

// Here text of only spaces also counts as not set, and the rest loses its outer spaces.
std::optional<std::string> rendered_trimmed(const std::optional<std::string>& t, const nlohmann::json& record) {
    if (!t) return std::nullopt;
    const auto text = render_text_template(*t, record);
    const auto trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// With a record {"a": 5}, "x${ a }y${b}" gives "x5y": spaces around a path are trimmed and a path
// without usable text leaves nothing. Inserted values go straight to the output and are not
// scanned again, so a value containing "${" is not expanded.
std::string render_text_template(std::string_view text, const nlohmann::json& record) {
    std::string out;
    std::string_view rest = text;
    for (;;) {
        const auto open = rest.find("${");
        if (open == std::string_view::npos) {
            out += rest;
            return out;
        }
        out += rest.substr(0, open);
        const auto close = rest.find('}', open + 2);
        // An opening without a closing brace is kept as written, with everything after it.
        if (close == std::string_view::npos) {
            out += rest.substr(open);
            return out;
        }
        const auto path = core::trim_unicode(rest.substr(open + 2, close - open - 2));
        if (auto value = usable_text(values::value_at_path(record, path))) out += *value;
        rest = rest.substr(close + 1);
    }
}

nlohmann::json print_trace_json(const PrintTrace& t) {
    // Starting from an object makes an empty trace come out as {} and not as null.
    nlohmann::json out = nlohmann::json::object();
    const std::pair<const char*, const std::optional<std::string>*> keys[] = {
        {"order", &t.order}, {"batch", &t.batch}, {"lot", &t.lot}, {"product", &t.product}, {"code", &t.code}};
    for (const auto& [name, value] : keys)
        if (*value) out[name] = **value;
    if (!t.mask.empty()) out["mask"] = t.mask;
    return out;
}

// The printer is left unset here, because these parts do not depend on which printer gets the job.
Result<PrintJob> shared_job_parts(const printer::PrinterNodeSpec& spec, const nlohmann::json& record) {
    PrintJob job;
    if (spec.fields_from) {
        const auto* from = values::value_at_path(record, *spec.fields_from);
        // A path that finds nothing or null adds no fields, but any other non-object is an error.
        if (from != nullptr && from->is_object()) {
            for (const auto& [key, value] : from->items())
                if (auto text = usable_text(&value)) job.fields[key] = *text;
        } else if (from != nullptr && !from->is_null()) {
            return fail(fmt::format("`{}` is not an object of fields", *spec.fields_from));
        }
    }
    // The node's own fields come second so that they win. One that renders empty even removes the
    // key: with LOT "A" from the record and a LOT template giving "", the job has no LOT.
    for (const auto& [key, t] : spec.fields) {
        auto text = render_text_template(t, record);
        if (text.empty()) {
            job.fields.erase(key);
        } else {
            job.fields[key] = std::move(text);
        }
    }
    job.message = rendered(spec.message, record);
    job.counter = rendered(spec.counter, record);
    return job;
}

// The entry's texts are taken as they are, with no templates rendered. Only a non-object entry, a
// missing printer or fields of the wrong type fail; a field value without usable text is skipped.
Result<PrintJob> job_from_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return fail("a job must be an object");
    PrintJob job;
    const auto printer = entry.find("printer");
    auto id = usable_text(printer == entry.end() ? nullptr : &*printer);
    if (!id) return fail("job has no `printer`");
    job.printer = std::move(*id);
    if (const auto fields = entry.find("fields"); fields != entry.end() && !fields->is_null()) {
        if (!fields->is_object()) return fail("`fields` must be an object");
        for (const auto& [key, value] : fields->items())
            if (auto text = usable_text(&value)) job.fields[key] = *text;
    }
    for (auto [name, slot] : {std::pair{"message", &job.message}, std::pair{"counter", &job.counter}}) {
        const auto it = entry.find(name);
        *slot = usable_text(it == entry.end() ? nullptr : &*it);
    }
    return job;
}

// The result has exactly as many traces as jobs, and trace i belongs to element i of the array, so
// the caller's jobs must keep the array's order.
std::vector<PrintTrace> build_job_traces(const printer::PrinterNodeSpec& spec, const nlohmann::json& record,
                                         std::size_t jobs) {
    PrintTrace node;
    node.order = rendered_trimmed(spec.order, record);
    node.batch = rendered_trimmed(spec.batch, record);
    node.lot = rendered_trimmed(spec.lot, record);
    node.product = rendered_trimmed(spec.product, record);
    node.code = rendered_trimmed(spec.code, record);
    node.mask = spec.mask;
    // Each trace starts as a copy of the node's context, which stays in force wherever an element
    // gives nothing better.
    std::vector<PrintTrace> traces(jobs, node);
    if (!spec.jobs_from) return traces;
    const auto* array = values::value_at_path(record, *spec.jobs_from);
    if (array == nullptr || !array->is_array()) return traces;
    // Both bounds matter: with 3 jobs and 2 elements, the third trace keeps the node's values.
    for (std::size_t i = 0; i < jobs && i < array->size(); ++i) {
        const auto& element = (*array)[i];
        if (!element.is_object()) continue;
        auto& t = traces[i];
        const std::pair<const char*, std::optional<std::string>*> keys[] = {
            {"order", &t.order}, {"batch", &t.batch}, {"lot", &t.lot}, {"product", &t.product}, {"code", &t.code}};
        for (const auto& [name, slot] : keys) {
            const auto it = element.find(name);
            if (it == element.end()) continue;
            auto text = values::scalar_to_text(*it);
            // A blank text in the element does not clear the node's value.
            if (text && !core::trim_unicode(*text).empty()) *slot = std::move(*text);
        }
    }
    return traces;
}

}  // namespace kelm::pipeline::nodes::printing
