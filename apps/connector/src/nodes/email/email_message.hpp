// The MIME message of one prepared mail (headers, body structure,
// attachments) written by GMime with CRLF line ends, and the SMTP envelope
// that goes with it. Bcc addresses are in the envelope only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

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
};

struct ComposedMail {
    std::string bytes;                    // the message as transmitted
    std::string sender;                   // the From address
    std::vector<std::string> recipients;  // every To, Cc and Bcc address
};

// One mailbox: a bare address, or a display name and the address in angle
// brackets.
struct Mailbox {
    std::optional<std::string> name;
    std::string address;
};

// Fails with "Missing domain or user", "Unbalanced angle bracket", "Invalid
// email user", "Invalid email domain" or "Invalid input".
Result<Mailbox> parse_mailbox(std::string_view text);

// The explicit type unchanged, else the type of the name's extension.
std::string attachment_content_type(std::string_view filename, const std::optional<std::string>& explicit_type);

// "cannot build the message: <reason>".
std::string message_build_error(std::string_view reason);

// Fails with "<field> address '<text>': <reason>", "the mail has no body",
// "attachment '<name>': content type '<type>': <reason>" or the builder's
// refusal.
Result<ComposedMail> compose_message(const PreparedMail& mail);

}  // namespace kelm::pipeline::nodes::email
