#include "printer/registry/printer_json.hpp"

#include "core/record.hpp"

namespace kelm::printer {

void serialize_confirm_level(driver::ConfirmLevel level, nlohmann::json& object) {
    object["confirms"] = std::string(driver::confirm_level_word(level));
}

nlohmann::json serialize_printer_config(const PrinterSnapshot& s) {
    // The record writer gives the settings in their complete written form;
    // a plain JSON object keeps its members in byte order.
    nlohmann::json out = core::to_json_value(s.config);
    out["origin"] = s.origin == PrinterOrigin::runtime ? "runtime" : "config";
    out["connected"] = s.connected;
    serialize_confirm_level(s.confirms, out);
    out["jobs_ok"] = s.jobs_ok;
    out["jobs_failed"] = s.jobs_failed;
    out["last_job"] =
        s.last_job
            ? nlohmann::json{{"ts", s.last_job->ts}, {"status", s.last_job->status}, {"detail", s.last_job->detail}}
            : nlohmann::json(nullptr);
    return out;
}

}  // namespace kelm::printer
