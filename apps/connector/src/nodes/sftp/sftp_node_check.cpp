/*
 * Turns the text settings of an sftp node into a usable format or the first error met.
 * check_sftp_node runs its checks one after another and returns at the first failure; it reads the
 * format through sftp_node_format, so a flow that passes the check cannot fail later on that word.
 */
#include "nodes/sftp/sftp_node_check.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/conn_checks.hpp"

namespace kelm::pipeline::nodes::sftp {

Result<RecordsFormat> sftp_node_format(const SftpNodeSpec& spec) {
    // A missing word becomes an empty view and so shares the blank case below: both give json.
    const std::string_view word = spec.format ? core::trim_unicode(*spec.format) : std::string_view{};
    if (word.empty() || word == "json") return RecordsFormat::json;
    if (word == "ndjson") return RecordsFormat::ndjson;
    if (word == "csv") return RecordsFormat::csv;
    if (word == "text") return RecordsFormat::text;
    return fail(fmt::format("sftp node '{}': format must be json, ndjson, csv or text, got '{}'", spec.id, word));
}

Result<void> check_sftp_node(const SftpNodeSpec& spec) {
    const std::string label = fmt::format("sftp node '{}'", spec.id);
    if (auto r = model::check_sftp_conn(spec.sftp, label); !r) return r;
    const auto format = sftp_node_format(spec);
    // The parse error already names the node, so the label is not put in front again.
    if (!format) return fail(std::move(format.error()));
    if (core::is_blank(spec.filename)) return fail(fmt::format("{}: `filename` is required", label));
    if (core::is_blank(spec.dir)) return fail(fmt::format("{}: `dir` is required (use \"/\" for the root)", label));
    if (*format == RecordsFormat::text && (!spec.content || core::is_blank(*spec.content)))
        return fail(fmt::format("{}: format text needs `content` (the path of the string to write)", label));
    // Checked whatever the format, so bad CSV options fail a json node too.
    if (spec.csv) {
        if (auto r = kelm::sftp::check_csv_opts(*spec.csv); !r)
            return fail(fmt::format("{}: {}", label, r.error().message));
    }
    if (spec.on_exists) {
        const std::string_view word = core::trim_unicode(*spec.on_exists);
        // A blank word passes and counts as "fail".
        if (!word.empty() && word != "fail" && word != "overwrite")
            return fail(fmt::format("{}: on_exists must be \"fail\" or \"overwrite\", got '{}'", label, word));
    }
    return {};
}

}  // namespace kelm::pipeline::nodes::sftp
