#include "sources/poll/imap_source_checks.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/conn_checks.hpp"

namespace kelm::sources::poll {
namespace {

constexpr std::size_t kMaxSearchBytes = 300;

}  // namespace

Result<void> check_imap_settings(const ImapSource& settings, std::string_view label) {
    using pipeline::model::check_setting_text;
    if (auto r = pipeline::model::check_host_setting(label, settings.host); !r) return r;
    if (auto r = check_setting_text(label, "host", settings.host); !r) return r;
    if (auto r = check_setting_text(label, "username", settings.username); !r) return r;
    if (auto r = pipeline::model::check_secret_setting(label, "password", settings.password); !r) return r;
    if (settings.mailbox) {
        if (auto r = check_setting_text(label, "mailbox", *settings.mailbox); !r) return r;
    }

    const std::string_view security = settings.security ? core::trim_unicode(*settings.security) : std::string_view{};
    if (security == "starttls")
        return fail(fmt::format("{}: security \"starttls\" is not supported: use \"tls\" (port 993)", label));
    if (!security.empty() && security != "tls" && security != "none")
        return fail(fmt::format("{}: security must be \"tls\" or \"none\", got '{}'", label, security));

    if (settings.port == 0u) return fail(fmt::format("{}: port must not be 0", label));

    if (settings.search) {
        const std::string& search = *settings.search;
        if (core::is_blank(search) || search.size() > kMaxSearchBytes ||
            search.find_first_of("\r\n") != std::string::npos)
            return fail(fmt::format("{}: `search` must be a one-line IMAP SEARCH expression such as UNSEEN", label));
    }

    if (settings.attachments) {
        const std::string_view mode = core::trim_unicode(*settings.attachments);
        if (!mode.empty() && mode != "metadata" && mode != "content")
            return fail(fmt::format("{}: attachments must be \"metadata\" or \"content\", got '{}'", label, mode));
    }

    if (settings.max_messages == 0u || settings.max_message_bytes == 0u)
        return fail(fmt::format("{}: max_messages and max_message_bytes must be at least 1", label));
    return {};
}

}  // namespace kelm::sources::poll
