// The MIME message of one prepared mail (headers, body structure,
// attachments) written by GMime with CRLF line ends, and the SMTP envelope
// that goes with it. Bcc addresses are in the envelope only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/mailbox.hpp"

namespace kelm::pipeline::nodes::email {

struct MailAttachment {
    std::string filename;
    std::string content_type;
    std::string bytes;
};

// What the node rendered and collected for one record.
struct PreparedMail {
    std::string from;
    std::string subject;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::optional<std::string> reply_to;
    std::optional<std::string> body;
    std::optional<std::string> html;
    std::vector<MailAttachment> attachments;
    // The bodies always go as a multipart/alternative (holding the HTML
    // only when there is one) first inside a multipart/mixed, whatever else
    // the mail carries: the layout of report mail.
    bool alternative_in_mixed = false;
};

struct ComposedMail {
    std::string bytes;                    // the message as transmitted
    std::string sender;                   // the From address
    std::vector<std::string> recipients;  // every To, Cc and Bcc address
};

using core::Mailbox;
using core::parse_mailbox;

// The explicit type unchanged, else the type of the name's extension.
std::string attachment_content_type(std::string_view filename, const std::optional<std::string>& explicit_type);

// "cannot build the message: <reason>".
std::string message_build_error(std::string_view reason);

// GMime's one-time set-up. It is not thread-safe, and the mail reader of the
// IMAP source runs it under a flag of its own, so start-up runs it once
// while the process has one thread; later calls only count.
void start_mime();

// Fails with "<field> address '<text>': <reason>", "the mail has no body",
// "attachment '<name>': content type '<type>': <reason>" or the builder's
// refusal.
Result<ComposedMail> compose_message(const PreparedMail& mail);

}  // namespace kelm::pipeline::nodes::email
