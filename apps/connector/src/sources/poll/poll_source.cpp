#include "sources/poll/poll_source.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flow/model/id_rule.hpp"
#include "flow/model/source_label.hpp"

namespace kelm::sources::poll {
namespace {

constexpr std::array<std::string_view, 28> kSftpKeys = {
    "host",        "port",          "username",  "password",     "private_key",  "passphrase",
    "host_key",    "timeout_secs",  "mock",      "use_mock",     "mock_service", "dir",
    "pattern",     "format",        "csv",       "json",         "xml",          "fixed",
    "after",       "archive_dir",   "error_dir", "min_age_secs", "max_files",    "max_file_bytes",
    "max_records", "interval_secs", "cron",      "timezone",
};

constexpr std::array<std::string_view, 15> kImapKeys = {
    "host",        "port",         "security",      "username",     "password",
    "mailbox",     "search",       "mark_seen",     "max_messages", "max_message_bytes",
    "attachments", "timeout_secs", "interval_secs", "cron",         "timezone",
};

// What differs between the two kinds; the steps are the same.
template <class Settings>
struct PollKindInfo;

template <>
struct PollKindInfo<SftpSource> {
    static constexpr std::string_view word = "sftp";
    static constexpr std::string_view needs_object =
        "needs an `sftp` object ({host, username, host_key, dir, format, …})";
    static constexpr const auto& keys = kSftpKeys;
    static Result<void> check(const SftpSource& s, std::string_view label) { return check_sftp_settings(s, label); }
};

template <>
struct PollKindInfo<ImapSource> {
    static constexpr std::string_view word = "imap";
    static constexpr std::string_view needs_object = "needs an `imap` object ({host, username, password, …})";
    static constexpr const auto& keys = kImapKeys;
    static Result<void> check(const ImapSource& s, std::string_view label) { return check_imap_settings(s, label); }
};

template <class Settings>
Result<std::optional<PollSourceSpec>> check_kind(const pipeline::model::FlowNode& node, std::string_view id) {
    using Info = PollKindInfo<Settings>;
    if (!pipeline::model::is_plain_name(id)) {
        return fail(fmt::format(
            "{0} id '{1}' must be 1-64 characters of letters, digits, '-', '_' or '.' (match `{0}:{{id}}`; no "
            "wildcard)",
            Info::word, id));
    }
    const std::string label = fmt::format("{} source '{}'", Info::word, node.id);
    const auto setting = node.extra.find(std::string(Info::word));
    if (setting == node.extra.end() || !setting->second.is_object())
        return fail(fmt::format("{}: {}", label, Info::needs_object));
    const nlohmann::json& object = setting->second;
    // The object keeps its keys in byte order, so the first unknown one named
    // is the same whatever order the document wrote them in.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(Info::keys.begin(), Info::keys.end(), it.key()) == Info::keys.end())
            return fail(fmt::format("{}: unknown {} setting '{}'", label, Info::word, it.key()));
    }
    auto settings = core::read_json_value<Settings>(object);
    if (!settings) return fail(pipeline::model::format_source_error(label, settings.error()));
    settings->id = std::string(id);
    auto timing = PollTiming::from_settings(object, label);
    if (!timing) return fail(std::move(timing.error()));
    if (auto r = Info::check(*settings, label); !r) return fail(std::move(r.error()));
    return PollSourceSpec{.node_id = node.id,
                          .source_id = std::string(id),
                          .settings = std::move(*settings),
                          .timing = std::move(*timing)};
}

}  // namespace

Result<std::optional<PollSourceSpec>> check_poll_source(const pipeline::model::FlowNode& node, std::string_view match) {
    if (match.starts_with("sftp:")) return check_kind<SftpSource>(node, match.substr(5));
    if (match.starts_with("imap:")) return check_kind<ImapSource>(node, match.substr(5));
    return std::optional<PollSourceSpec>{};
}

}  // namespace kelm::sources::poll
