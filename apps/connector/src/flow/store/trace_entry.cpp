/*
 * Turns the steps of a trace into JSON text and back, and reduces them to one status. Encoding
 * leaves the sealing to its caller, while decoding opens the seal itself before it parses. The
 * shape of an entry comes from its record description, which calls the two time functions here for
 * the step time.
 */
#include "flow/store/trace_entry.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/record.hpp"
#include "flow/store/trace_db.hpp"
#include "secrets/sealed.hpp"

namespace kelm::pipeline::store {

Result<core::Instant> read_trace_time(core::ValueSource& src) {
    auto text = src.read_string("an RFC 3339 date-time");
    if (!text) return fail(std::move(text.error()));
    auto t = core::parse_rfc3339_strict(*text);
    if (!t) return fail(src.error(t.error().message));
    return *t;
}

void write_trace_time(core::JsonWriter& w, const core::Instant& t) {
    w.string(core::format_rfc3339(t));
}

std::string encode_trace_entries(const std::vector<TraceEntry>& entries) {
    return core::write_json_text(entries);
}

std::vector<TraceEntry> decode_trace_entries(const secrets::MasterKey* key, std::string stored) {
    auto opened = secrets::open_sealed_text(key, kEntriesLabel, std::move(stored));
    if (!opened) {
        core::module_logger("kelm_loom::pipeline::trace")->error("trace entries: {}", opened.error().message());
        return {};
    }
    auto entries = core::read_json_text<std::vector<TraceEntry>>(*opened);
    if (!entries) return {};
    return std::move(*entries);
}

// A timeout returns at once because nothing outranks it. Drop replaces only Ok, so Drop and Fail
// give Fail in either order. An empty list gives Ok.
model::TraceStatus overall_trace_status(const std::vector<TraceEntry>& entries) {
    model::TraceStatus overall = model::TraceStatus::Ok;
    for (const auto& entry : entries) {
        if (entry.status == model::TraceStatus::Timeout) return model::TraceStatus::Timeout;
        if (entry.status == model::TraceStatus::Fail) overall = model::TraceStatus::Fail;
        if (entry.status == model::TraceStatus::Drop && overall == model::TraceStatus::Ok)
            overall = model::TraceStatus::Drop;
    }
    return overall;
}

}  // namespace kelm::pipeline::store
