#include "sources/poll/imap_source_checks.hpp"

#include <gtest/gtest.h>

#include "sources/poll/poll_test_support.hpp"

namespace kelm::sources::poll {
namespace {

using nlohmann::json;

const std::string kImapLabel = "imap source 'n7'";

std::string imap_outcome(const json& change) {
    auto settings = core::read_json_value<ImapSource>(test_support::imap_object(change));
    if (!settings) return "read: " + settings.error().with_path();
    auto r = check_imap_settings(*settings, kImapLabel);
    return r ? "ok" : r.error().message;
}

TEST(ImapSettingsCheck, RefusalsInCheckOrder) {
    const std::string refs_only = test_support::kRefsOnlyTail;
    const std::string secret = kImapLabel +
                               ": 'password' is a secret and must be a single environment reference such as "
                               "${SFTP_PASSWORD} or a secret reference such as ${secret:sftp_password}; secrets "
                               "are never stored in the flow";
    const std::string search = kImapLabel + ": `search` must be a one-line IMAP SEARCH expression such as UNSEEN";
    const std::string limits = kImapLabel + ": max_messages and max_message_bytes must be at least 1";
    struct Case {
        const char* what;
        json change;
        std::string outcome;
    };
    const Case cases[] = {
        {"good", json::object(), "ok"},
        // Server and account
        {"blank host", {{"host", "  "}}, kImapLabel + ": 'host' is required"},
        {"host with a scheme",
         {{"host", "imaps://mail"}},
         kImapLabel + ": 'host' must be a bare host name or address (no scheme, port or path), got 'imaps://mail'"},
        {"host with a port", {{"host", "mail.example:993"}}, "ok"},
        {"host reference", {{"host", "${IMAP_HOST}"}}, "ok"},
        {"bad host reference", {{"host", "${imap_host}"}}, kImapLabel + ": 'host" + refs_only + "${imap_host}"},
        {"username line break", {{"username", "a\r\nb"}}, kImapLabel + ": 'username' contains a line break"},
        {"bad username reference", {{"username", "${secret:}"}}, kImapLabel + ": 'username" + refs_only + "${secret:}"},
        {"literal password", {{"password", "hunter2"}}, secret},
        {"environment password", {{"password", " ${IMAP_PASSWORD} "}}, "ok"},
        {"text before the password reference", {{"password", "x${IMAP_PASSWORD}"}}, secret},
        {"mailbox reference", {{"mailbox", "${var:BOX}"}}, "ok"},
        {"bad mailbox reference", {{"mailbox", "${box}"}}, kImapLabel + ": 'mailbox" + refs_only + "${box}"},
        {"account before security", {{"password", "x"}, {"security", "ssl"}}, secret},

        // Security
        {"tls", {{"security", " tls "}}, "ok"},
        {"none", {{"security", "none"}}, "ok"},
        {"blank security", {{"security", " "}}, "ok"},
        {"starttls",
         {{"security", " starttls "}},
         kImapLabel + ": security \"starttls\" is not supported: use \"tls\" (port 993)"},
        {"STARTTLS", {{"security", "STARTTLS"}}, kImapLabel + ": security must be \"tls\" or \"none\", got 'STARTTLS'"},
        {"TLS", {{"security", "TLS"}}, kImapLabel + ": security must be \"tls\" or \"none\", got 'TLS'"},
        {"security before port",
         {{"security", "ssl"}, {"port", 0}},
         kImapLabel + ": security must be \"tls\" or \"none\", got 'ssl'"},

        // Port
        {"port 0", {{"port", 0}}, kImapLabel + ": port must not be 0"},
        {"port 143", {{"port", 143}, {"security", "none"}}, "ok"},
        {"port before search", {{"port", 0}, {"search", ""}}, kImapLabel + ": port must not be 0"},

        // Search
        {"search of 300 bytes", {{"search", std::string(300, 'A')}}, "ok"},
        {"search of 301 bytes", {{"search", std::string(301, 'A')}}, search},
        {"search with a line feed", {{"search", "UNSEEN\n"}}, search},
        {"search with a carriage return", {{"search", "UNSEEN\rX"}}, search},
        {"empty search", {{"search", ""}}, search},
        {"blank search", {{"search", "   "}}, search},
        {"search", {{"search", "UNSEEN FROM \"erp@example.com\""}}, "ok"},

        // Attachments
        {"empty attachments", {{"attachments", ""}}, "ok"},
        {"content", {{"attachments", " content "}}, "ok"},
        {"Metadata",
         {{"attachments", "Metadata"}},
         kImapLabel + ": attachments must be \"metadata\" or \"content\", got 'Metadata'"},
        {"attachments before limits",
         {{"attachments", "all"}, {"max_messages", 0}},
         kImapLabel + ": attachments must be \"metadata\" or \"content\", got 'all'"},

        // Limits
        {"max_messages 0", {{"max_messages", 0}}, limits},
        {"max_message_bytes 0", {{"max_message_bytes", 0}}, limits},
        {"limits of 1", {{"max_messages", 1}, {"max_message_bytes", 1}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(imap_outcome(c.change), c.outcome) << c.what;
}

}  // namespace
}  // namespace kelm::sources::poll
