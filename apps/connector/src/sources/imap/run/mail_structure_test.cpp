#include "sources/imap/run/mail_structure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelm::pipeline::imap_source {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

constexpr std::size_t kOver = kMaxMailStructure + 1;

// A mail of `depth` multiparts, each the one part of the one around it,
// with a text at the bottom; `siblings` such nests side by side in a top
// multipart. `suffix` ends each inner boundary's value ("--" makes its
// separator look like a closing line); `close` is how each inner multipart
// ends: "--\r\n" for its closing line, "-- \t\r\n" for one with transport
// padding, "" for none (the one around it goes on regardless).
std::string nested_multiparts(std::size_t depth, std::size_t siblings = 1, const std::string& suffix = "",
                              const std::string& close = "--\r\n", const std::string& top = "top") {
    std::string out = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"" + top + "\"\r\n\r\n";
    for (std::size_t s = 0; s < siblings; ++s) {
        out += "--" + top + "\r\n";
        for (std::size_t i = 0; i < depth; ++i) {
            const std::string b = "b" + std::to_string(i) + suffix;
            out += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
        }
        out += "Content-Type: text/plain\r\n\r\nhi\r\n";
        if (!close.empty())
            for (std::size_t i = depth; i-- > 0;) out += "--b" + std::to_string(i) + suffix + close;
    }
    return out + "--" + top + "--\r\n";
}

const std::string kMultipartHead = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";

TEST(MailStructure, FloodsAreRefusedOrdinaryMailsPass) {
    struct Case {
        const char* what;
        std::string raw;
        bool within;
    } cases[] = {
        {"empty parts", kMultipartHead + repeated("--b\r\n\r\n\r\n", kOver), false},
        {"parts of an empty quoted boundary",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"\"\r\n\r\n" + repeated("--\r\n\r\n", kOver),
         false},
        {"addresses on one line", "To: " + repeated("a@b,", kOver / 2) + "\r\n\r\nhi\r\n", false},
        // Groups and angle addresses the parser builds without a comma or an
        // at sign; nested groups, which it walks by recursion.
        {"empty groups", "To: " + repeated(":;", kOver) + "\r\n\r\nhi\r\n", false},
        {"angle addresses without commas", "To: " + repeated("<a>", kOver) + "\r\n\r\nhi\r\n", false},
        {"addresses ended by a closing angle bracket", "To: " + repeated("a>", kOver) + "\r\n\r\nhi\r\n", false},
        {"nested groups", "From: a@b\r\nTo: " + repeated("g:", 45000) + "\r\n\r\nhi\r\n", false},
        {"nested groups on folded lines",
         "From: a@b\r\nCc: " + repeated("g:", 60) + "\r\n " + repeated("g:", 60) + "\r\n\r\nhi\r\n", false},
        {"nested groups after a folded line of blanks",
         "From: a@b\r\nTo: x\r\n \r\n " + repeated("g:", 45000) + "\r\n\r\nhi\r\n", false},
        {"nested groups after a folded line of a tab", "From: a@b\nTo: x\n\t\n " + repeated("g:", 45000) + "\n\nhi\n",
         false},
        {"angle addresses after a folded line of blanks",
         "From: a@b\r\nTo: x\r\n \r\n " + repeated("<a>", kOver) + "\r\n\r\nhi\r\n", false},
        {"a group list", "To: team: a@x.example, b@y.example;, c@z.example\r\n\r\nhi\r\n", true},
        // Each "boundary" of the field was once read to the field's end: a
        // field of 900 KB took minutes of one thread of the event loop.
        {"a field of unended boundary parameters",
         "From: a@b\r\nContent-Type: multipart/mixed; " + repeated("boundary=", 100000) + "\r\n\r\nhi\r\n", true},
        {"colons outside address fields",
         "DKIM-Signature: " + repeated("h=From:To:", 80) + "\r\nReceived: from [2001:db8::1]\r\n\r\nhi\r\n", true},
        {"header fields", repeated("X:\r\n", kOver) + "\r\nhi\r\n", false},
        // The parser makes an object of each word of a Subject or Date.
        {"words of one header field", "From: a@b\r\nSubject: " + repeated("a ", kOver) + "\r\n\r\nhi\r\n", false},
        // And of each word of a display name, or dotted part, in an
        // address field, though at a quarter of the weight.
        {"words of a display name", "From: " + repeated("w ", 4 * kOver) + "<a@b.example>\r\n\r\nhi\r\n", false},
        {"dotted words of a display name", "From: " + repeated("w.", 4 * kOver) + " <a@b.example>\r\n\r\nhi\r\n",
         false},
        {"words of a quoted display name", "To: \"" + repeated("w ", 4 * kOver) + "\" <a@b.example>\r\n\r\nhi\r\n",
         false},
        {"thousands of named recipients",
         "From: a@b\r\nTo: " + repeated("First Last <x@y.example>,\r\n ", 8000) + "z@y.example\r\n\r\nhi\r\n", true},
        {"words of one folded field", "From: a@b\r\nDate: x\r\n" + repeated("\t1\r\n", kOver) + "\r\nhi\r\n", false},
        {"fields of an embedded message",
         kMultipartHead + "--b\r\nContent-Type: message/rfc822\r\n\r\n" + repeated("X: y\r\n", kOver) + "\r\nhi\r\n",
         false},
        {"fields of an embedded message, its type spaced",
         kMultipartHead + "--b\r\nContent-Type: message / rfc822\r\n\r\n" + repeated("X: y\r\n", kOver) + "\r\nhi\r\n",
         false},
        {"fields of an embedded message, its type folded",
         kMultipartHead + "--b\r\nContent-Type: message\r\n /rfc822\r\n\r\n" + repeated("X: y\r\n", kOver) +
             "\r\nhi\r\n",
         false},
        {"addresses of an embedded message",
         kMultipartHead + "--b\r\nContent-Type: message/rfc822\r\n\r\nTo: " + repeated("a@b,", kOver / 2) +
             "\r\n\r\nhi\r\n",
         false},
        {"parts of a boundary declared on a folded line",
         "From: a@example.com\r\nContent-Type: multipart/mixed;\r\n boundary=\"q\"\r\n\r\n" +
             repeated("--q\r\n\r\n", kOver),
         false},
        {"parts of an encoded boundary",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary*0=\"q\"\r\n\r\n" +
             repeated("--q\r\n\r\n", kOver),
         false},
        {"parts of an encoded-word boundary",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"=?us-ascii?q?b?=\"\r\n\r\n" +
             repeated("--b\r\n\r\n", kOver),
         false},
        {"parts of an unquoted Base64 encoded-word boundary",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary==?utf-8?b?Yg==?=\r\n\r\n" +
             repeated("--b\r\n\r\n", kOver),
         false},
        {"parts of a quoted-pair boundary",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"\\b\"\r\n\r\n" +
             repeated("--b\r\n\r\n", kOver),
         false},
        {"parts of a boundary named before a comment",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary (c) = b\r\n\r\n" +
             repeated("--b\r\n\r\n", kOver),
         false},
        {"parts of a boundary named just before a comment",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary(c)=\"b\"\r\n\r\n" +
             repeated("--b\r\n\r\n", kOver),
         false},
        {"parts of a boundary after a comment",
         "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=(c)b\r\n\r\n" + repeated("--b\r\n\r\n", kOver),
         false},
        {"fields of a digest's part",
         "From: a@example.com\r\nContent-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\n" +
             repeated("X: y\r\n", kOver) + "\r\nhi\r\n",
         false},
        {"fields of one part", kMultipartHead + "--b\r\n" + repeated("X: y\r\n", kOver) + "\r\nhi\r\n--b--\r\n", false},
        // What a large ordinary mail holds: long Base64 lines, a text body
        // whose lines look like fields, commas and at signs in the body.
        {"a large attachment",
         kMultipartHead +
             "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b\r\n"
             "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             repeated(std::string(76, 'Q') + "\r\n", 120000) + "--b--\r\n",
         true},
        {"a log as the body", "From: a@example.com\r\n\r\n" + repeated("INFO: x@y, z\r\n", 2 * kOver), true},
        // A ruler line opens no header block where no boundary is declared.
        {"a report under a ruler line", "From: a@example.com\r\n\r\n-------  -----\r\n" + repeated("X: 1\r\n", kOver),
         true},
        // "message" in a parameter names no embedded message.
        {"an attachment named as a message",
         kMultipartHead +
             "--b\r\nContent-Type: application/pdf; name=\"Message from scanner.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             repeated(std::string(76, 'Q') + "\r\n", 60000) + "--b--\r\n",
         true},
        {"a ruler line among parts", kMultipartHead + "--b\r\n\r\n-------  -----\r\n" + repeated("X: 1\r\n", kOver),
         true},
        // The parser checks each "--" line against every open boundary, and
        // past a thousand levels drops the innermost parts without a word.
        {"multiparts nested past the depth", nested_multiparts(kMaxMultipartDepth), false},
        {"multiparts nested past the depth, their boundaries encoded",
         "From: a@example.com\r\n" + repeated("Content-Type: multipart/mixed; boundary*0=q\r\n\r\n--q\r\n", 120) +
             "\r\nhi\r\n",
         false},
        {"multiparts nested within the depth", nested_multiparts(kMaxMultipartDepth - 1), true},
        {"many shallow nests side by side", nested_multiparts(20, 200), true},
        // A boundary ending in "--" makes its separator read like a closing
        // line; it still opens a level.
        {"multiparts nested past the depth, boundaries ending in dashes", nested_multiparts(150, 1, "--"), false},
        {"nests closed with transport padding, side by side", nested_multiparts(2, 101, "", "-- \t\r\n"), true},
        {"nests never closed, side by side", nested_multiparts(2, 101, "", ""), true},
        // A top boundary that is not read makes every "--" line a boundary;
        // the inner ones are still read for the depth.
        {"multiparts nested past the depth under an unread boundary", nested_multiparts(150, 1, "--", "--\r\n", "t(0)"),
         false},
        {"multiparts nested within the depth under an unread boundary", nested_multiparts(20, 1, "", "--\r\n", "t(0)"),
         true},
        // Side by side, parts whose own boundaries are not read end with
        // each separator of the read one around them.
        {"closed siblings of unread boundaries",
         [] {
             std::string out = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"top\"\r\n\r\n";
             for (int i = 0; i < 101; ++i)
                 out += "--top\r\nContent-Type: multipart/alternative; boundary*0=\"alt" + std::to_string(i) +
                        "\"\r\n\r\n--alt" + std::to_string(i) + "\r\nContent-Type: text/plain\r\n\r\nhi\r\n--alt" +
                        std::to_string(i) + "--\r\n";
             return out + "--top--\r\n";
         }(),
         true},
        {"many recipients", "To: " + repeated("person@example.com, ", 2000) + "\r\n\r\nhi\r\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(mail_structure_within(c.raw), c.within) << c.what;
}

}  // namespace
}  // namespace kelm::pipeline::imap_source
