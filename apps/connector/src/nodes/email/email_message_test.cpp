/*
 * Exercises the mailbox parser, the content type lookup and compose_message, and searches the
 * composed bytes as text instead of parsing them back. The compose tests start from mail(), fill
 * in what the case needs and look for headers, part types, encodings and line ends in the result.
 * Because many searches run over the whole message, sample bodies must not hold the strings looked
 * for. Tables carry a label or the input, which is printed when a case fails.
 */
#include "nodes/email/email_message.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

// The header block of a message, up to the first empty line.
std::string head_of(const std::string& message) {
    // The + 2 keeps the CR LF that ends the last header, so each header line in the result is
    // complete.
    return message.substr(0, message.find("\r\n\r\n") + 2);
}

// The Content-Type values in the order they appear, boundaries left out.
std::vector<std::string> content_types(const std::string& message) {
    std::vector<std::string> out;
    for (std::size_t at = message.find("Content-Type: "); at != std::string::npos;
         at = message.find("Content-Type: ", at + 1)) {
        // The value ends at its first parameter or at the line end: "Content-Type: text/plain;
        // charset=utf-8" yields "text/plain".
        const auto end = message.find_first_of(";\r", at);
        out.push_back(message.substr(at + 14, end - at - 14));
    }
    return out;
}

// A valid mail except for its body: compose_message refuses it until a test sets `body` or `html`.
PreparedMail mail() {
    PreparedMail m;
    m.from = "Plant <plant@example.com>";
    m.subject = "Report";
    m.to = {"ops@example.com"};
    return m;
}

// Holds the parser to its exact reasons, which compose_message puts into its own messages.
// Accepted texts come back without outer spaces, quotes and backslash escapes, so a comma inside a
// quoted name is part of the name.
TEST(ParseMailbox, BareAddressesAndNamedOnesParseOthersNameTheirFault) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
        // The address when `ok` is true, the error message otherwise.
        std::string address_or_reason;
        bool ok;
    };
    const std::vector<Case> cases{
        {"ops@example.com", std::nullopt, "ops@example.com", true},
        {"  Night Shift <night@plant.example.com> ", "Night Shift", "night@plant.example.com", true},
        {"\"Müller, Anna\" <anna@example.com>", "Müller, Anna", "anna@example.com", true},
        {"\"Pat \\\"P\\\" O\\\\\" <p@example.com>", "Pat \"P\" O\\", "p@example.com", true},
        {"Night Shift", std::nullopt, "Missing domain or user", false},
        {"", std::nullopt, "Missing domain or user", false},
        {"@example.com", std::nullopt, "Missing domain or user", false},
        {"Ops <ops@example.com", std::nullopt, "Unbalanced angle bracket", false},
        {"ops@example.com>", std::nullopt, "Unbalanced angle bracket", false},
        {"o..ps@example.com", std::nullopt, "Invalid email user", false},
        {"o ps@example.com", std::nullopt, "Invalid email user", false},
        {"ops@exa_mple.com", std::nullopt, "Invalid email domain", false},
        {"ops@-example.com", std::nullopt, "Invalid email domain", false},
        {"ops@example..com", std::nullopt, "Invalid email domain", false},
        {"ops\x01@example.com", std::nullopt, "Invalid input", false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_mailbox(c.text);
        // Has to stop the test here, because the lines below read the value or the error according
        // to `c.ok`.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed->name, c.name) << c.text;
            EXPECT_EQ(parsed->address, c.address_or_reason) << c.text;
        } else {
            EXPECT_EQ(parsed.error().message, c.address_or_reason) << c.text;
        }
    }
}

// "csv" has no dot and is looked up whole; "trailing." has an empty extension and, like "gz",
// falls to the octet-stream default. The last check gives a type that contradicts the name and
// expects it back with its parameter.
TEST(AttachmentContentType, ExplicitTypesStayOthersFollowTheExtension) {
    const std::vector<std::pair<std::string, std::string>> guessed{
        {"orders.CSV", "text/csv"},
        {"a.json", "application/json"},
        {"page.htm", "text/html"},
        {"page.html", "text/html"},
        {"run.log", "text/plain"},
        {"notes.txt", "text/plain"},
        {"doc.xml", "application/xml"},
        {"inv.pdf", "application/pdf"},
        {"README", "application/octet-stream"},
        {"csv", "text/csv"},
        {"a.csv.gz", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [name, type] : guessed) EXPECT_EQ(attachment_content_type(name, std::nullopt), type) << name;
    EXPECT_EQ(attachment_content_type("a.pdf", std::string("text/csv; charset=utf-8")), "text/csv; charset=utf-8");
}

// Pins the nesting of parts, read as the order of their Content-Type headers. A lone body goes
// bare without files but inside a mixed part of its own with one, which is why those two rows list
// multipart/mixed twice.
TEST(ComposeMessage, EachCombinationOfBodiesAndAttachmentsHasItsStructure) {
    const MailAttachment csv{"orders.csv", "text/csv", "id,qty\r\n1,2\r\n"};
    struct Case {
        const char* what;
        bool body;
        bool html;
        bool attach;
        std::vector<std::string> types;
    };
    const std::vector<Case> cases{
        {"body only", true, false, false, {"text/plain"}},
        {"html only", false, true, false, {"text/html"}},
        {"both", true, true, false, {"multipart/mixed", "multipart/alternative", "text/plain", "text/html"}},
        {"body and file", true, false, true, {"multipart/mixed", "multipart/mixed", "text/plain", "text/csv"}},
        {"html and file", false, true, true, {"multipart/mixed", "multipart/mixed", "text/html", "text/csv"}},
        {"both and file",
         true,
         true,
         true,
         {"multipart/mixed", "multipart/alternative", "text/plain", "text/html", "text/csv"}},
    };
    for (const auto& c : cases) {
        PreparedMail m = mail();
        // The bare LF shows that the writer turns line ends into CR LF; the check further down
        // would find it otherwise.
        if (c.body) m.body = "Line one\nLine two";
        if (c.html) m.html = "<p>Hi</p>";
        if (c.attach) m.attachments.push_back(csv);
        const auto composed = compose_message(m);
        ASSERT_TRUE(composed) << c.what << ": " << composed.error().message;
        EXPECT_EQ(content_types(composed->bytes), c.types) << c.what << "\n" << composed->bytes;
        // Compares up to the CR, so charset must be the only parameter. The CSV part is not looked
        // at, since it keeps the type it was given.
        for (const char* text : {"Content-Type: text/plain", "Content-Type: text/html"}) {
            const auto at = composed->bytes.find(text);
            if (at != std::string::npos)
                EXPECT_EQ(composed->bytes.substr(at, composed->bytes.find('\r', at) - at),
                          std::string(text) + "; charset=utf-8")
                    << c.what;
        }
        if (c.attach) {
            EXPECT_NE(composed->bytes.find("Content-Disposition: attachment; filename=orders.csv"), std::string::npos)
                << composed->bytes;
        }
        // Every line ends in CRLF, as SMTP needs.
        for (std::size_t at = composed->bytes.find('\n'); at != std::string::npos;
             at = composed->bytes.find('\n', at + 1))
            ASSERT_EQ(composed->bytes[at - 1], '\r') << c.what;
        EXPECT_EQ(composed->bytes.find("Message-Id"), std::string::npos);
        // The added CR LF lets Date match even as the first header, and keeps a header that merely
        // ends in "Date: " from matching.
        EXPECT_NE(("\r\n" + head_of(composed->bytes)).find("\r\nDate: "), std::string::npos);
    }
}

// The envelope lists To, Cc and Bcc in that order, as bare addresses, and leaves out the Reply-To
// one. The message must show neither the Bcc header nor an address or name from it.
TEST(ComposeMessage, BccIsInTheEnvelopeOnly) {
    PreparedMail m = mail();
    m.body = "x";
    m.cc = {"Copy <copy@example.com>", "\"Pat \\\"P\\\" O\" <p@example.com>"};
    m.bcc = {"hidden@example.com", "Secret Auditor <audit@example.com>"};
    m.reply_to = "desk@example.com";
    const auto composed = compose_message(m);
    ASSERT_TRUE(composed) << composed.error().message;
    EXPECT_EQ(composed->sender, "plant@example.com");
    EXPECT_EQ(composed->recipients, (std::vector<std::string>{"ops@example.com", "copy@example.com", "p@example.com",
                                                              "hidden@example.com", "audit@example.com"}));
    const std::string head = head_of(composed->bytes);
    EXPECT_NE(head.find("From: Plant <plant@example.com>"), std::string::npos) << head;
    EXPECT_NE(head.find("To: ops@example.com"), std::string::npos) << head;
    EXPECT_NE(head.find("Cc: Copy <copy@example.com>, \"Pat \\\"P\\\" O\" <p@example.com>"), std::string::npos)
        << head;
    EXPECT_NE(head.find("Reply-To: desk@example.com"), std::string::npos) << head;
    EXPECT_EQ(composed->bytes.find("Bcc"), std::string::npos) << composed->bytes;
    EXPECT_EQ(composed->bytes.find("hidden@"), std::string::npos);
    EXPECT_EQ(composed->bytes.find("Auditor"), std::string::npos);
}

// An encoded word in the subject, Base64 for the binary file, and a plain text file unchanged, all
// in one mail.
TEST(ComposeMessage, NonAsciiTextIsEncodedAndBinaryAttachmentsGoAsBase64) {
    PreparedMail m = mail();
    m.subject = "Bericht für Halle 3";
    m.body = "Grüße";
    // The length is given because the NUL would otherwise end the string after four bytes.
    m.attachments.push_back({"scan.pdf", "application/pdf", std::string("%PDF\0\xff", 6)});
    m.attachments.push_back({"a.txt", "text/plain", "plain text\r\n"});
    const auto composed = compose_message(m);
    ASSERT_TRUE(composed) << composed.error().message;
    const std::string& bytes = composed->bytes;
    EXPECT_NE(bytes.find("Subject: Bericht =?UTF-8?B?"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("für"), std::string::npos);
    const auto pdf = bytes.find("filename=scan.pdf");
    ASSERT_NE(pdf, std::string::npos);
    // Starts at the PDF part's own header, so that a Base64 encoding further up, such as the
    // body's, cannot satisfy the search.
    EXPECT_NE(bytes.find("Content-Transfer-Encoding: base64", bytes.rfind("Content-Type: application/pdf")),
              std::string::npos);
    // The six bytes in Base64: 25 50 44 gives JVBE, 46 00 ff gives RgD/.
    EXPECT_NE(bytes.find("JVBERgD/"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("plain text\r\n"), std::string::npos);
}

// A file that is not text arrives byte for byte, even when all its bytes are
// plain ASCII: sent as it is, its line ends would become CR LF.
TEST(ComposeMessage, AttachmentsOfOtherTypesThanTextGoAsBase64) {
    // All three contents would pass plain_7bit, so the type alone sends them to Base64. They are
    // also short: the longest is 23 bytes, 32 in Base64, and so stays on one line where the search
    // can find it.
    const struct {
        const char* name;
        const char* type;
        std::string bytes;
    } cases[] = {
        {"plain.pdf", "application/pdf", "%PDF-1.4\n1 0 obj\n%%EOF\n"},
        {"run.sh", "application/octet-stream", "#!/bin/sh\necho hi\n"},
        {"a.json", "application/json", "{\"a\":1}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedMail m = mail();
        m.body = "x";
        m.attachments.push_back({c.name, c.type, c.bytes});
        const auto composed = compose_message(m);
        ASSERT_TRUE(composed) << composed.error().message;
        EXPECT_NE(composed->bytes.find(core::base64_encode(c.bytes)), std::string::npos) << composed->bytes;
    }
}

// A CR that ends no line must not reach the wire raw: "\r.\r" would end
// the data at some relays. Such text goes quoted-printable.
TEST(ComposeMessage, ACarriageReturnOutsideALineEndIsNeverSentRaw) {
    struct Case {
        const char* what;
        std::optional<std::string> body;
        std::optional<std::string> html;
        bool quoted;
    };
    const Case cases[] = {
        {"in the text", "a\rb", std::nullopt, true},
        {"around a dot", "Order 42\r.\rMAIL FROM:<x@example.com>", std::nullopt, true},
        {"at the end", "ends\r", std::nullopt, true},
        {"in the HTML", std::nullopt, "<p>a\rb</p>", true},
        {"only in line ends", "a\r\nb\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedMail m = mail();
        m.body = c.body;
        m.html = c.html;
        const auto composed = compose_message(m);
        ASSERT_TRUE(composed) << composed.error().message;
        const std::string& bytes = composed->bytes;
        // Goes over each CR of the whole message, headers included; the test for `at + 1` comes
        // first so that a CR as the last byte fails instead of being read past.
        for (std::size_t at = bytes.find('\r'); at != std::string::npos; at = bytes.find('\r', at + 1))
            ASSERT_TRUE(at + 1 < bytes.size() && bytes[at + 1] == '\n') << "a bare CR at " << at << " in " << bytes;
        EXPECT_EQ(bytes.find("Content-Transfer-Encoding: quoted-printable") != std::string::npos, c.quoted) << bytes;
    }
}

// Each row breaks one field of a valid mail, and the message has to say which one. The address
// rows fail in add_mailboxes, the type row while the attachments are built, and the NUL rows
// before the subject or the file name reaches GMime as a C string.
TEST(ComposeMessage, FailuresNameTheFieldAndTheText) {
    struct Case {
        const char* what;
        std::function<void(PreparedMail&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"from", [](PreparedMail& m) { m.from = "Plant"; }, "from address 'Plant': Missing domain or user"},
        {"to",
         [](PreparedMail& m) {
             // The first address is good: the error must name the second, not the list.
             m.to = {"ok@example.com", "Night Shift"};
         },
         "to address 'Night Shift': Missing domain or user"},
        {"cc", [](PreparedMail& m) { m.cc = {"a <b@example.com"}; },
         "cc address 'a <b@example.com': Unbalanced angle bracket"},
        {"bcc", [](PreparedMail& m) { m.bcc = {"x@bad_domain"}; }, "bcc address 'x@bad_domain': Invalid email domain"},
        {"reply_to", [](PreparedMail& m) { m.reply_to = "a..b@example.com"; },
         "reply_to address 'a..b@example.com': Invalid email user"},
        {"no body", [](PreparedMail& m) { m.body.reset(); }, "the mail has no body"},
        {"type",
         [](PreparedMail& m) {
             m.attachments.push_back({"a.bin", "nonsense", "x"});
         },
         "attachment 'a.bin': content type 'nonsense': not a media type"},
        {"NUL in the subject", [](PreparedMail& m) { m.subject = std::string("a\0b", 3); },
         "cannot build the message: the subject holds a NUL character"},
        {"NUL in a file name",
         [](PreparedMail& m) {
             // Ten bytes with the NUL in the middle; as a C string the name would be just "r.pdf".
             m.attachments.push_back({std::string("r.pdf\0.csv", 10), "text/csv", "x"});
         },
         "cannot build the message: an attachment's file name holds a NUL character"},
    };
    for (const auto& c : cases) {
        PreparedMail m = mail();
        // Set before the change runs, so that the "no body" row can take it away again.
        m.body = "x";
        c.change(m);
        const auto composed = compose_message(m);
        ASSERT_FALSE(composed) << c.what;
        EXPECT_EQ(composed.error().message, c.message) << c.what;
    }
    EXPECT_EQ(message_build_error("bad"), "cannot build the message: bad");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::email
