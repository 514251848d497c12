/*
 * Checks an SFTP source's settings in a fixed order and stops at the first fault.
 * `check_sftp_settings` drives the rest: the two `parse` functions turn the format and after words
 * into small plans, and the options are then judged on the format plan, so those of other formats
 * are never looked at. The parsers and the option check return messages without a label, which
 * `fail_after` adds; the connection and folder checks take the label themselves.
 */
#include "sources/poll/sftp_source_checks.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/conn_checks.hpp"
#include "flow/model/setting_checks.hpp"
#include "flow/model/source_label.hpp"
#include "sftp/csv_opts.hpp"
#include "sources/sftp/file_pattern.hpp"

namespace kelm::sources::poll {
namespace {

using pipeline::model::format_source_label;

// Names are in lower case because `SftpFormat::parse` lowers the word before the lookup; an entry
// with a capital could never match.
constexpr std::array<std::pair<std::string_view, SftpFileFormat>, 7> kFormats = {{
    {"csv", SftpFileFormat::csv},
    {"json", SftpFileFormat::json},
    {"ndjson", SftpFileFormat::ndjson},
    {"xml", SftpFileFormat::xml},
    {"lines", SftpFileFormat::lines},
    {"fixed", SftpFileFormat::fixed},
    {"raw", SftpFileFormat::raw},
}};

bool filled(const std::optional<std::string>& text) {
    return text && !core::is_blank(*text);
}

// Moves the message out, so the caller's error is spent afterwards and its result must not be
// const.
std::unexpected<Error> fail_after(std::string_view label, Error& error) {
    return fail(format_source_label(label, std::move(error.message)));
}

// Lines, raw, json and ndjson have nothing to check here and fall to the default.
Result<void> check_format_options(const SftpFormat& plan) {
    switch (plan.format) {
        case SftpFileFormat::csv: return kelm::sftp::check_csv_opts(plan.csv);
        case SftpFileFormat::xml:
            // An absent path is fine, but a blank one is not: it trims to an empty text, which is
            // not a dotted path.
            if (plan.xml.record_path && !pipeline::model::parse_field_path(core::trim_unicode(*plan.xml.record_path)))
                return fail("xml.record_path must be a dotted path such as Orders.Order");
            return {};
        case SftpFileFormat::fixed:
            if (plan.fixed.empty()) return fail("format fixed needs `fixed`: [{name, start, length}, …]");
            for (const auto& column : plan.fixed) {
                if (core::is_blank(column.name) || column.start < 1 || column.length < 1)
                    return fail("every `fixed` column needs a name, a 1-based `start` and a `length` of at least 1");
            }
            return {};
        default: return {};
    }
}

}  // namespace

Result<SftpFormat> SftpFormat::parse(const SftpSource& settings) {
    const std::string word = core::ascii_lower(core::trim_unicode(settings.format));
    const auto it =
        std::find_if(kFormats.begin(), kFormats.end(), [&](const auto& entry) { return entry.first == word; });
    if (it == kFormats.end()) {
        // Quotes the word as written, blanks and case included, unlike the `after` message, which
        // quotes it trimmed.
        return fail(
            fmt::format("format must be csv, json, ndjson, xml, lines, fixed or raw, got '{}'", settings.format));
    }
    SftpFormat plan;
    plan.format = it->second;
    switch (plan.format) {
        case SftpFileFormat::csv: plan.csv = settings.csv.value_or(CsvOpts{}); break;
        case SftpFileFormat::json: plan.json = settings.json.value_or(JsonPathOpt{}); break;
        case SftpFileFormat::xml: plan.xml = settings.xml.value_or(XmlOpts{}); break;
        case SftpFileFormat::fixed: plan.fixed = settings.fixed; break;
        default: break;
    }
    return plan;
}

// Absent and blank both become an empty view, which skips the three words and the error and
// reaches the derived action.
Result<SftpAfter> SftpAfter::parse(const SftpSource& settings) {
    const std::string_view word = settings.after ? core::trim_unicode(*settings.after) : std::string_view{};
    if (word == "archive") return SftpAfter{Action::archive};
    if (word == "delete") return SftpAfter{Action::remove};
    if (word == "keep") return SftpAfter{Action::keep};
    if (!word.empty()) return fail(fmt::format("`after` must be archive, delete or keep, got '{}'", word));
    // The derived archive always has a folder; only a written `archive` can lack one, which
    // `check_sftp_settings` catches.
    return SftpAfter{filled(settings.archive_dir) ? Action::archive : Action::keep};
}

Result<void> check_sftp_settings(const SftpSource& settings, std::string_view label) {
    using pipeline::model::check_setting_text;
    if (auto r = pipeline::model::check_sftp_conn(settings.conn, label); !r) return r;

    // Tested before the text check so that a blank folder is called missing.
    if (core::is_blank(settings.dir)) return fail(fmt::format("{}: `dir` is required", label));
    if (auto r = check_setting_text(label, "dir", settings.dir); !r) return r;
    if (settings.archive_dir) {
        if (auto r = check_setting_text(label, "archive_dir", *settings.archive_dir); !r) return r;
    }
    if (settings.error_dir) {
        if (auto r = check_setting_text(label, "error_dir", *settings.error_dir); !r) return r;
    }

    auto plan = SftpFormat::parse(settings);
    if (!plan) return fail_after(label, plan.error());
    if (auto r = check_format_options(*plan); !r) return fail_after(label, r.error());

    // Compiled just to see whether it is valid; the matcher is dropped. No pattern means `*`.
    if (auto matcher = sftp::compile_file_pattern(settings.pattern.value_or("*")); !matcher)
        return fail_after(label, matcher.error());

    auto after = SftpAfter::parse(settings);
    if (!after) return fail_after(label, after.error());
    if (after->action == SftpAfter::Action::archive && !filled(settings.archive_dir))
        return fail(fmt::format("{}: `after: archive` needs `archive_dir`", label));

    // One zero is enough, and the message names the three limits together. `min_age_secs` is not
    // tested, so 0 passes there.
    if (settings.max_files == 0u || settings.max_records == 0u || settings.max_file_bytes == 0u)
        return fail(fmt::format("{}: max_files, max_records and max_file_bytes must be at least 1", label));
    return {};
}

}  // namespace kelm::sources::poll
