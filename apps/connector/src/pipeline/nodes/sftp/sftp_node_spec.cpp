/*
 * Interprets and checks the settings of an sftp node after they have been read. `check_sftp_node`
 * stops at the first broken rule and returns its message, prefixed with the node's id, so the
 * order of the checks decides what a user sees. Words are compared after trimming and with case
 * kept.
 */
#include "pipeline/nodes/sftp/sftp_node_spec.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "pipeline/model/conn_checks.hpp"

namespace kelm::pipeline::nodes::sftp {

bool SftpNodeSpec::overwrites() const {
    // An absent `on_exists` counts as not overwriting.
    return on_exists && core::trim_unicode(*on_exists) == "overwrite";
}

// Absent or blank means json, while nullopt is kept for a word that is not known, so callers must
// not treat nullopt as "not given".
std::optional<RecordsFormat> parse_records_format(const std::optional<std::string>& format) {
    const std::string_view word = format ? core::trim_unicode(*format) : std::string_view{};
    if (word.empty() || word == "json") return RecordsFormat::json;
    if (word == "ndjson") return RecordsFormat::ndjson;
    if (word == "csv") return RecordsFormat::csv;
    if (word == "text") return RecordsFormat::text;
    return std::nullopt;
}

Result<void> check_sftp_node(const SftpNodeSpec& spec) {
    const std::string label = fmt::format("sftp node '{}'", spec.id);
    if (auto r = model::check_sftp_conn(spec.sftp, label); !r) return r;
    const auto format = parse_records_format(spec.format);
    if (!format) {
        // `spec.format` has a value here, because an absent one would have parsed as json.
        return fail(fmt::format("{}: format must be json, ndjson, csv or text, got '{}'", label,
                                core::trim_unicode(*spec.format)));
    }
    if (core::is_blank(spec.filename)) return fail(fmt::format("{}: `filename` is required", label));
    if (core::is_blank(spec.dir)) return fail(fmt::format("{}: `dir` is required (use \"/\" for the root)", label));
    if (*format == RecordsFormat::text && (!spec.content || core::is_blank(*spec.content)))
        return fail(fmt::format("{}: format text needs `content` (the path of the string to write)", label));
    // The csv options are checked whenever they are given, even if the format is not csv.
    if (spec.csv) {
        if (auto r = kelm::sftp::check_csv_opts(*spec.csv); !r)
            return fail(fmt::format("{}: {}", label, r.error().message));
    }
    if (spec.on_exists) {
        const std::string_view word = core::trim_unicode(*spec.on_exists);
        // A blank word passes, as if the setting were absent.
        if (!word.empty() && word != "fail" && word != "overwrite")
            return fail(fmt::format("{}: on_exists must be \"fail\" or \"overwrite\", got '{}'", label, word));
    }
    return {};
}

}  // namespace kelm::pipeline::nodes::sftp

namespace kelm::core {

// These explicit instantiations emit the reader and writer for this type in this translation unit.
template Result<pipeline::nodes::sftp::SftpNodeSpec> read_value<pipeline::nodes::sftp::SftpNodeSpec>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<pipeline::nodes::sftp::SftpNodeSpec>(JsonWriter&, const pipeline::nodes::sftp::SftpNodeSpec&);

}  // namespace kelm::core
