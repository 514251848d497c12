/*
 * Feeds hand-written raw mails to mail_to_record and compares the resulting JSON, covering header
 * fields, dates, identifiers, bodies, attachments and bytes that are not valid text. Most tests go
 * through record_of, which unwraps the optional, while the last one calls the parser directly
 * because it expects no record. The larger tests are tables of cases whose expectations are JSON
 * pointers into the record, so a new case is usually one more row. No state is shared between
 * tests. The mails spell out CRLF line ends and boundaries themselves, since the expected sizes
 * are counted to the byte.
 */
#include "sources/imap/run/mail_record.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace kelm::pipeline::imap_source {
namespace {

using nlohmann::json;

// A missing record is reported as a failure together with the raw mail, but does not stop the
// test: the caller goes on with a JSON null. Content mode is off unless asked for.
json record_of(const std::string& raw, bool content = false) {
    auto record = mail_to_record(raw, content);
    EXPECT_TRUE(record.has_value()) << raw;
    return record ? *record : json(nullptr);
}

// When a field is repeated, the structured member and the raw one differ on purpose: the subject
// member takes the last Subject, the headers object keeps the first.
TEST(MailToRecord, StructuredFieldsFromTheLastOccurrence) {
    const json r = record_of(
        "From: Vendor Billing <billing@example.com>, other@example.com\r\n"
        "To: a@example.com, \"B, Person\" <b@example.com>\r\n"
        "Cc: Team: x@example.com, y@example.com;\r\n"
        "Reply-To: desk@example.com\r\n"
        "Subject: first\r\n"
        "Subject: =?UTF-8?B?UmVjaG51bmcgZsO8cg==?= 1001\r\n"
        "Date: Thu, 30 Oct 2026 09:00:00 -0500\r\n"
        "Message-ID: <id-1@example.com>\r\n"
        "In-Reply-To: <id-0@example.com> <id-1@example.com>\r\n"
        "\r\n"
        "Hello\n");
    // From lists two mailboxes, but the member is a single object built from the first one, unlike
    // to and cc, which are arrays.
    EXPECT_EQ(r["from"], (json{{"address", "billing@example.com"}, {"name", "Vendor Billing"}}));
    // The comma inside the quoted display name must not split the address, so two entries are
    // expected and not three. An address without a display name gets a null name.
    EXPECT_EQ(
        r["to"],
        json::parse(R"([{"address":"a@example.com","name":null},{"address":"b@example.com","name":"B, Person"}])"));
    // The group is flattened: its two members are listed like ordinary addresses and the group
    // name Team appears nowhere.
    EXPECT_EQ(r["cc"],
              json::parse(R"([{"address":"x@example.com","name":null},{"address":"y@example.com","name":null}])"));
    EXPECT_EQ(r["reply_to"], (json{{"address", "desk@example.com"}, {"name", nullptr}}));
    // The encoded word is decoded to UTF-8 and the plain text after it, " 1001", is kept with its
    // space.
    EXPECT_EQ(r["subject"], "Rechnung für 1001");
    EXPECT_EQ(r["headers"]["subject"], "first");
    EXPECT_EQ(r["date"], "2026-10-30T09:00:00-05:00");
    // The two identifier members differ in form: message_id keeps its angle brackets, while
    // in_reply_to drops them and takes the last id of the list.
    EXPECT_EQ(r["message_id"], "<id-1@example.com>");
    EXPECT_EQ(r["in_reply_to"], "id-1@example.com");
    EXPECT_EQ(r["text"], "Hello\n");
    // The mail has no HTML part, so the HTML is built from the text: the newline after Hello turns
    // into a br element inside a minimal document.
    EXPECT_EQ(r["html"], "<html><body>Hello<br/></body></html>");
    EXPECT_EQ(r["attachments"], json::array());
    // Pins the whole set of members, so adding or dropping one in the record fails here even if no
    // other check names it.
    EXPECT_EQ(r.size(), 12u);
}

// The local time is never shifted to UTC: 09:00 at +0100 stays 09:00 with "+01:00" and does not
// become 08:00Z. A zero offset is written as Z, whether its sign is plus or minus.
TEST(MailToRecord, DatesKeepTheirOwnOffset) {
    const std::vector<std::pair<std::string, json>> cases{
        {"Thu, 30 Oct 2026 09:00:00 +0100", "2026-10-30T09:00:00+01:00"},
        {"Thu, 30 Oct 2026 09:00:00 +0000", "2026-10-30T09:00:00Z"},
        {"Thu, 30 Oct 2026 09:00:00 -0000", "2026-10-30T09:00:00Z"},
        {"Thu, 30 Oct 2026 23:30:05 +0530", "2026-10-30T23:30:05+05:30"},
        {"not a date", nullptr},
    };
    for (const auto& [date, want] : cases)
        EXPECT_EQ(record_of("From: a@example.com\r\nDate: " + date + "\r\n\r\nx")["date"], want) << date;
    // A mail with no Date field gives null just like one whose date cannot be parsed.
    EXPECT_EQ(record_of("From: a@example.com\r\n\r\nx")["date"], nullptr);
}

// The limit counts fields, not distinct names: the five Received lines use up five of the 150
// places though only the first is kept.
TEST(MailToRecord, HeadersRawFirstOccurrenceAndAtMost150Counted) {
    std::string raw = "Subject:  one  \r\n\tcontinued \r\n";
    for (int i = 0; i < 5; ++i) raw += "Received: hop " + std::to_string(i) + "\r\n";
    // The bytes FF and FE never occur in valid UTF-8, so this value cannot be stored as a JSON
    // string and the field is left out.
    raw += "X-Bad: \xff\xfe\r\n";
    for (int i = 0; i < 200; ++i) raw += "X-H" + std::to_string(i) + ": v\r\n";
    raw += "\r\nbody";
    const json r = record_of(raw);
    const json& h = r["headers"];
    // Blanks around the value are trimmed, but the line fold and the blanks before it stay as
    // sent, because the headers object holds raw values and not unfolded ones.
    EXPECT_EQ(h["subject"], "one  \r\n\tcontinued");
    EXPECT_EQ(h["received"], "hop 0");
    EXPECT_FALSE(h.contains("x-bad"));
    // 1 subject + 5 received + 144 others: the field that is not UTF-8 does not count.
    EXPECT_TRUE(h.contains("x-h143"));
    EXPECT_FALSE(h.contains("x-h144"));
    // That is 146 keys for 150 counted fields, since the five Received fields share one key.
    EXPECT_EQ(h.size(), 1u + 1u + 144u);
}

// The reader files the top-level Content-* fields apart from the others;
// they are header fields of the message all the same.
TEST(MailToRecord, TopLevelContentFieldsAreHeaderFields) {
    // Content-Type takes the first of the 150 places, leaving 149 for x-h0 to x-h148. The last
    // case below therefore finds x-h148 and misses x-h149, which shows that Content-* fields count
    // towards the limit too.
    std::string many = "Content-Type: text/plain\r\n";
    for (int i = 0; i < 150; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    const struct {
        std::string raw;
        std::vector<std::pair<std::string, json>> want;  // pointer into the record, value
    } cases[] = {
        {"From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\nX-After: 1\r\n\r\nHallo\r\n",
         {{"/headers/content-type", "text/plain; charset=utf-8"},
          {"/headers/content-transfer-encoding", "8bit"},
          {"/headers/x-after", "1"},
          {"/text", "Hallo\r\n"}}},
        {"Content-Type: text/plain\r\n\r\nonly a type\r\n",
         {{"/headers/content-type", "text/plain"}, {"/text", "only a type\r\n"}}},
        {"From: a@example.com\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\nx",
         {{"/headers/content-type", "text/plain"}}},
        {many + "\r\nx", {{"/headers/x-h148", "v"}, {"/headers/x-h149", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 60));
        const json r = record_of(c.raw);
        // A pointer that leads nowhere yields null here, so a null in the table stands for a field
        // that must not be in the record.
        for (const auto& [pointer, value] : c.want)
            EXPECT_EQ(r.value(json::json_pointer(pointer), json(nullptr)), value) << pointer;
    }
}

// Brackets are normalised, not copied: message_id gains them when the mail has none, and
// in_reply_to loses them. Of several ids the last wins, a folded value is still read, and a field
// holding only blanks gives null.
TEST(MailToRecord, IdentifiersWithAndWithoutAngleBrackets) {
    const struct {
        // The complete header line without its line end; the loop adds the CRLF and puts it after
        // a From field.
        std::string field;
        std::string member;
        json want;
    } cases[] = {
        {"Message-ID: id-1", "message_id", "<id-1>"},
        {"Message-ID: <id-1@example.com>", "message_id", "<id-1@example.com>"},
        {"Message-ID:\r\n <id-2@example.com>", "message_id", "<id-2@example.com>"},
        {"Message-ID:  ", "message_id", nullptr},
        {"In-Reply-To: id-2", "in_reply_to", "id-2"},
        {"In-Reply-To: <id-0@example.com> <id-3@example.com>", "in_reply_to", "id-3@example.com"},
        {"Message-ID: <a@x> <b@x>", "message_id", "<b@x>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record_of("From: a@example.com\r\n" + c.field + "\r\n\r\nx")[c.member], c.want) << c.field;
}

TEST(MailToRecord, AttachmentsInBothModes) {
    // One byte over the limit and exactly at it, to prove that the limit itself is still allowed.
    const std::string big(kMaxInlineAttachmentBytes + 1, 'x');
    const std::string exact(kMaxInlineAttachmentBytes, 'y');
    // The HTML part comes first and has no disposition, so it is the body. The PDF part has no
    // disposition either and is still listed as an attachment. The two text/plain parts are marked
    // as attachments, so they must not be taken for the text body.
    const std::string raw =
        "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
        "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Tom &amp; Jerry<br>again</p>\r\n"
        "--b1\r\nContent-Type: application/pdf; name=invoice.pdf\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-ID: <part-1@example.com>\r\n\r\nJVBERi0=\r\n"
        "--b1\r\nContent-Disposition: attachment; filename=raw.bin\r\n\r\nabc\r\n"
        "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=exact.txt\r\n\r\n" +
        exact +
        "\r\n"
        "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=big.txt\r\n\r\n" +
        big + "\r\n--b1--\r\n";
    const json meta = record_of(raw);
    // With no text body in the mail, the text is derived from the HTML: tags go, the entity is
    // decoded and br becomes a newline.
    EXPECT_EQ(meta["text"], "Tom & Jerry\nagain");
    EXPECT_EQ(meta["html"], "<p>Tom &amp; Jerry<br>again</p>");
    ASSERT_EQ(meta["attachments"].size(), 4u);
    // The size is that of the decoded bytes: eight Base64 characters with one padding sign make 5.
    // The file name comes from the name parameter of Content-Type. Comparing the whole object also
    // proves that no content member appears outside content mode.
    EXPECT_EQ(meta["attachments"][0], (json{{"filename", "invoice.pdf"},
                                            {"content_type", "application/pdf"},
                                            {"size", 5},
                                            {"content_id", "part-1@example.com"}}));
    // The part states no Content-Type, and the record says null instead of a default type. The
    // CRLF before the next boundary belongs to the boundary, so abc counts 3 bytes.
    EXPECT_EQ(meta["attachments"][1],
              (json{{"filename", "raw.bin"}, {"content_type", nullptr}, {"size", 3}, {"content_id", nullptr}}));
    EXPECT_EQ(meta["attachments"][2]["size"], kMaxInlineAttachmentBytes);

    const json content = record_of(raw, true);
    EXPECT_EQ(content["attachments"][0]["content_base64"], "JVBERi0=");
    EXPECT_EQ(content["attachments"][1]["content_base64"], "YWJj");
    EXPECT_TRUE(content["attachments"][2].contains("content_base64"));
    // The text spells out kMaxInlineAttachmentBytes, 5 * 1024 * 1024 = 5242880, so changing the
    // constant means changing this string as well.
    EXPECT_EQ(content["attachments"][3]["content_skipped"], "larger than 5242880 bytes");
    EXPECT_FALSE(content["attachments"][3].contains("content_base64"));
}

// Two rules meet here. An attachment with a charset is converted to UTF-8 only if that works,
// otherwise its bytes stay as sent: the CSV case keeps all 19. Bodies and names must end up as
// valid UTF-8, so a byte that cannot be read becomes a replacement character.
TEST(MailToRecord, DecodedContentKeepsEveryByteAndTextIsUtf8) {
    // Builds a mail with a single attachment. The body must already be Base64, and part_header
    // must be empty or end in CRLF, because the disposition line follows it directly.
    const auto attached = [](const std::string& part_header, const std::string& body) {
        return "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
               "--b1\r\n" +
               part_header + "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body +
               "\r\n--b1--\r\n";
    };
    // U+FFFD, the Unicode replacement character, encoded as UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* label;
        std::string raw;
        // JSON pointer and expected value. Only the listed members are compared, so a case can
        // stay silent about the rest of the record.
        std::vector<std::pair<std::string, json>> want;
    } cases[] = {
        // UTF-16LE "abc" with its byte order mark: without a charset the bytes stay as sent.
        {"text without charset",
         attached("Content-Type: text/plain; name=\"x.txt\"\r\n", "//5hAGIAYwA="),
         {{"/attachments/0/size", 8}, {"/attachments/0/content_base64", "//5hAGIAYwA="}}},
        // UTF-16LE "a", U+0000, "b": converted to UTF-8, the NUL kept.
        {"text with charset",
         attached("Content-Type: text/plain; charset=utf-16; name=\"x.txt\"\r\n", "//5hAAAAYgA="),
         {{"/attachments/0/size", 3}, {"/attachments/0/content_base64", "YQBi"}}},
        // Without a Content-Type the part counts as text.
        {"no content type",
         attached("", "YQBi"),
         {{"/attachments/0/size", 3}, {"/attachments/0/content_base64", "YQBi"}}},
        // "id,name\r\n1,M\xFCller\r\n": labelled UTF-8 but not, and still every byte of the file.
        {"text attachment with a byte that is not its charset",
         attached("Content-Type: text/csv; charset=utf-8\r\n", "aWQsbmFtZQ0KMSxN/GxsZXINCg=="),
         {{"/attachments/0/size", 19}, {"/attachments/0/content_base64", "aWQsbmFtZQ0KMSxN/GxsZXINCg=="}}},
        {"8-bit UTF-8 body labelled us-ascii",
         "From: a@example.com\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 8bit\r\n"
         "\r\nGrüße aus München",
         {{"/text", "Grüße aus München"}}},
        {"byte the charset does not define",
         "From: a@example.com\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\na\x81"
         "b",
         {{"/text", "a" + replacement + "b"}}},
        {"body labelled utf-8 that is not",
         "From: a@example.com\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx\xe9y",
         {{"/text", "x" + replacement + "y"}}},
        {"attached messages named by disposition or type",
         "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
         "--b1\r\nContent-Type: message/rfc822\r\n"
         "Content-Disposition: attachment; filename*=utf-8''Weiterleitung%20M%C3%A4rz.eml\r\n\r\n"
         "From: b@example.com\r\n\r\nhi\r\n"
         "--b1\r\nContent-Type: message/rfc822; name=\"inner.eml\"\r\n\r\nFrom: c@example.com\r\n\r\nhi\r\n--b1--\r\n",
         {{"/attachments/0/filename", "Weiterleitung März.eml"}, {"/attachments/1/filename", "inner.eml"}}},
        // GMime reads each of these as application/octet-stream.
        {"empty content type",
         attached("Content-Type: \r\n", "YQBi"),
         {{"/attachments/0/size", 3}, {"/attachments/0/content_type", nullptr}}},
        {"content type of a lone slash",
         attached("Content-Type: /\r\n", "YQBi"),
         {{"/attachments/0/size", 3}, {"/attachments/0/content_type", nullptr}}},
        {"content type that is no token",
         attached("Content-Type: @@@; x=1\r\n", "YQBi"),
         {{"/attachments/0/size", 3}, {"/attachments/0/content_type", nullptr}}},
        {"latin-1 body without charset",
         "From: a@example.com\r\nContent-Type: text/plain\r\n\r\ncaf\xe9",
         {{"/text", "caf" + replacement}, {"/html", "<html><body>caf" + replacement + "</body></html>"}}},
        {"latin-1 html without charset",
         "From: a@example.com\r\nContent-Type: text/html\r\n\r\n<p>caf\xe9</p>",
         {{"/html", "<p>caf" + replacement + "</p>"}, {"/text", "caf" + replacement}}},
        {"8-bit file name",
         "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
         "--b1\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename*=x-unknown''r%E9sum%E9.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nYQBi\r\n--b1--\r\n",
         {{"/attachments/0/filename", "r" + replacement + "sum" + replacement + ".pdf"}}},
        {"8-bit header name",
         "From: a@example.com\r\nX-T\xe9st: one\r\nX-Plain: two\r\n\r\nx",
         {{"/headers/x-plain", "two"}, {"/headers/x-t" + replacement + "st", json()}}},
        {"8-bit identifiers",
         "From: a@example.com\r\nMessage-ID: <id-\xe9@example.com>\r\nIn-Reply-To: <r-\xe9@example.com>\r\n\r\nx",
         {{"/message_id", "<id-" + replacement + "@example.com>"},
          {"/in_reply_to", "r-" + replacement + "@example.com"}}},
        // U+110000 encoded as UCS-4: the converter writes bytes that are not UTF-8.
        {"encoded word beyond U+10FFFF",
         "From: =?ucs-4?B?ABEAAA==?= <a@example.com>\r\nTo: =?ucs-4?B?ABEAAA==?= <b@example.com>\r\n"
         "Subject: =?ucs-4?B?ABEAAA==?=\r\n\r\nx",
         {{"/from/address", "a@example.com"}, {"/to/0/address", "b@example.com"}}},
        {"content id listing several",
         attached("Content-Type: application/pdf\r\nContent-ID: <c1@x> <c2@x>\r\n", "YQBi"),
         {{"/attachments/0/content_id", "c2@x"}}},
    };
    for (const auto& c : cases) {
        // Content mode is needed because many cases look at content_base64.
        const json r = record_of(c.raw, true);
        for (const auto& [pointer, want] : c.want) {
            const json::json_pointer at(pointer);
            // The record is const, so a missing member has to be tested for before it is read. It
            // counts as null, which is how the header with an 8-bit name is shown to be left out.
            EXPECT_EQ(r.contains(at) ? r.at(at) : json(), want) << c.label << " " << pointer;
        }
        // dump() throws on a string that is not valid UTF-8, so this covers every string of the
        // record, including those no pointer names, such as the display names and subject made
        // from the UCS-4 encoded words.
        EXPECT_NO_THROW((void)r.dump()) << c.label;
    }

    // An attached message is its own raw text, byte for byte.
    const auto with_attached = [](const std::string& inner) {
        // The CRLF added after the inner message belongs to the boundary line, so the inner
        // message keeps exactly its own ending, with or without a final newline.
        return "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
               "--b1\r\nContent-Type: message/rfc822\r\n\r\n" +
               inner + "\r\n--b1--\r\n";
    };
    // Both messages would change if they were parsed and written out differently: the first has a
    // folded header and no final newline, the second a nested multipart with a soft line break and
    // a Base64 part.
    for (const std::string& inner : {
             std::string("From: b@example.com\r\nSubject: a subject\r\n folded\r\n\r\nline one\r\nline two"),
             std::string("From: b@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b2\r\n"
                         "\r\n--b2\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                         "\r\nM=C3=BCller=\r\n und so\r\n--b2\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n--b2--\r\n"),
         }) {
        const json m = record_of(with_attached(inner), true);
        // Must stop the test on failure, as the next lines index the first entry. A count of one
        // also shows that the parts inside the attached message are not listed on their own.
        ASSERT_EQ(m["attachments"].size(), 1u) << m.dump();
        EXPECT_EQ(m["attachments"][0]["size"], inner.size()) << inner;
        EXPECT_EQ(m["attachments"][0]["content_base64"], core::base64_encode(inner)) << inner;
    }

    // An attached message is taken whole, past a NUL in its body.
    const std::string inner = std::string("From: b@example.com\r\n\r\nab") + '\0' + "cd\r\n";
    // The inner message is joined as a std::string with its length, because a C string would end
    // at the NUL and the test would lose the bytes it is about.
    const json r = record_of("From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                             "boundary=b1\r\n\r\n--b1\r\nContent-Type: message/rfc822\r\n\r\n" +
                                 inner + "\r\n--b1--\r\n",
                             true);
    ASSERT_EQ(r["attachments"].size(), 1u) << r.dump();
    const auto decoded = core::base64_decode(r["attachments"][0]["content_base64"].get<std::string>());
    // The decoded value is dereferenced next, so a failed decode has to end the test here.
    ASSERT_TRUE(decoded);
    const std::string bytes(decoded->begin(), decoded->end());
    // Searches for the bytes on both sides of the NUL, so content cut off at the NUL fails.
    EXPECT_NE(bytes.find(std::string("ab") + '\0' + "cd"), std::string::npos) << r.dump();
    EXPECT_EQ(r["attachments"][0]["size"], bytes.size());
}

// A blank first line ends the header before any field was read, so a body alone does not make a
// record, and neither does empty input.
TEST(MailToRecord, NoHeaderNoRecord) {
    EXPECT_FALSE(mail_to_record("", false).has_value());
    EXPECT_FALSE(mail_to_record("\r\njust a body\r\n", false).has_value());
}

}  // namespace
}  // namespace kelm::pipeline::imap_source
