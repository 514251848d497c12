#include "sources/imap/run/mail_record.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmime/gmime.h>
#include <iconv.h>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sources/imap/mail_address_list.hpp"

namespace kelm::pipeline::imap_source {
namespace {

using nlohmann::json;
using sources::imap::MailAddress;
using sources::imap::MailAddressHeader;
using sources::imap::MailGroup;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;
struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

void reader_once() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::optional<std::string> text_of(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Parameters such as an RFC 2231 file name come back as the bytes the mail
// spelled, in whatever charset it named.
json json_text(const char* value) {
    return value == nullptr ? json(nullptr) : json(core::utf8_lossy(value));
}

MailAddress address_of(InternetAddress* a) {
    MailAddress out;
    const char* name = internet_address_get_name(a);
    // An encoded word decodes to whatever its charset gave, not always UTF-8.
    if (name != nullptr && *name != '\0') out.name = core::utf8_lossy(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        if (auto address = text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))))
            out.address = core::utf8_lossy(*address);
    }
    return out;
}

// The addresses of one header value, groups flattened by the shared form.
std::optional<MailAddressHeader> addresses_of(const char* raw) {
    if (raw == nullptr) return std::nullopt;
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, raw));
    if (!list) return std::nullopt;
    std::vector<MailGroup> groups;
    const int n = internet_address_list_length(list.get());
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list.get(), i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            MailGroup group;
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
            for (int j = 0; members != nullptr && j < internet_address_list_length(members); ++j)
                group.addresses.push_back(address_of(internet_address_list_get_address(members, j)));
            groups.push_back(std::move(group));
        } else {
            groups.push_back(MailGroup{std::nullopt, {address_of(a)}});
        }
    }
    return MailAddressHeader{std::move(groups)};
}

// The raw value of the last top-level field of this name.
const char* last_raw(GMimeHeaderList* headers, const char* name) {
    const char* found = nullptr;
    const int n = g_mime_header_list_get_count(headers);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(h), name) == 0) found = g_mime_header_get_raw_value(h);
    }
    return found;
}

// An identifier written without angle brackets is the field's text itself.
std::string bare_identifier(const char* raw) {
    GText unfolded(g_mime_utils_header_unfold(raw));
    const std::string trimmed(core::trim_unicode(unfolded ? unfolded.get() : ""));
    GText parsed(g_mime_utils_decode_message_id(trimmed.c_str()));
    // Identifiers come back with any 8-bit bytes of the field as they were.
    return parsed ? core::utf8_lossy(parsed.get()) : std::string();
}

// The last identifier of a field that may list several, without its angle
// brackets; a field with none in brackets is its own identifier.
std::string last_identifier(const char* raw) {
    std::string last;
    if (GMimeReferences* list = g_mime_references_parse(nullptr, raw)) {
        if (const int n = g_mime_references_length(list); n > 0)
            last = core::utf8_lossy(g_mime_references_get_message_id(list, n - 1));
        g_mime_references_free(list);
    }
    return last.empty() ? bare_identifier(raw) : last;
}


std::size_t token_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] > ' ' && s[n] < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(s[n]) == s.npos)
        ++n;
    return n;
}

// Whether a Content-Type value reads as type "/" subtype (a comment may
// follow). GMime puts application/octet-stream in place of one that does not.
bool is_content_type(const char* raw) {
    if (raw == nullptr) return false;
    std::string_view value(raw);
    value = core::trim_unicode(value.substr(0, value.find(';')));
    const std::size_t type = token_length(value);
    if (type == 0) return false;
    value = core::trim_unicode(value.substr(type));
    if (!value.starts_with('/')) return false;
    value = core::trim_unicode(value.substr(1));
    const std::size_t subtype = token_length(value);
    if (subtype == 0) return false;
    value = core::trim_unicode(value.substr(subtype));
    return value.empty() || value.starts_with('(');
}

json first_or_null(const json& list) {
    return list.empty() ? json(nullptr) : list.front();
}

json date_of(const char* raw) {
    if (raw == nullptr) return nullptr;
    GDateTime* date = g_mime_utils_header_decode_date(raw);
    if (date == nullptr) return nullptr;
    const GTimeSpan offset = g_date_time_get_utc_offset(date);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(date), g_date_time_get_month(date),
                    g_date_time_get_day_of_month(date), g_date_time_get_hour(date), g_date_time_get_minute(date),
                    g_date_time_get_second(date));
    g_date_time_unref(date);
    if (offset == 0) return out + "Z";
    const auto minutes = (offset < 0 ? -offset : offset) / G_TIME_SPAN_MINUTE;
    return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// The transfer-decoded content with its length (it may hold NUL bytes), as sent.
std::string decoded_bytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    GPtr<GMimeStream> sink(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, sink.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

bool is_utf8_or_ascii(const char* charset) {
    const char* canon = g_mime_charset_canon_name(charset);
    for (const char* same : {"utf-8", "us-ascii", "ascii", "ansi_x3.4-1968"})
        if (g_ascii_strcasecmp(canon, same) == 0) return true;
    return false;
}

// `bytes` in `charset` as UTF-8, or nothing when no converter knows the
// charset. A byte the converter refuses becomes U+FFFD and the rest goes on:
// GMime's charset filter would drop such bytes without a trace. Plain iconv
// rather than GMime's, which reads x-unknown as the locale's charset.
std::optional<std::string> converted_to_utf8(const std::string& bytes, const char* charset) {
    iconv_t cd = iconv_open("UTF-8", g_mime_charset_iconv_name(charset));
    if (cd == reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1))) return std::nullopt;
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    for (bool flushed = false; !flushed;) {
        char* to = buffer;
        std::size_t room = sizeof buffer;
        // With the input used up, a call without input writes any shift state still pending.
        const bool flushing = in_left == 0;
        const std::size_t done = flushing ? iconv(cd, nullptr, nullptr, &to, &room)
                                          : iconv(cd, &in, &in_left, &to, &room);
        const int error = errno;
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        if (done != static_cast<std::size_t>(-1)) {
            flushed = flushing;
        } else if (error == E2BIG) {
            continue;
        } else if (flushing) {
            break;
        } else {
            // EILSEQ, or EINVAL for a sequence cut short at the end.
            core::append_utf8(out, 0xFFFD);
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

// The content of a text part as UTF-8 when it names a charset other than
// UTF-8 or ASCII that a converter knows; of any other part, its bytes as sent
// (text bodies go through utf8_lossy later, which marks what is not UTF-8).
std::string part_text(GMimePart* part) {
    std::string bytes = decoded_bytes(part);
    const char* charset =
        GMIME_IS_TEXT_PART(part) ? g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset") : nullptr;
    if (charset == nullptr || is_utf8_or_ascii(charset)) return bytes;
    if (auto text = converted_to_utf8(bytes, charset)) return std::move(*text);
    return bytes;
}

// A plain reading of HTML: tags dropped, line and paragraph ends as line
// feeds, the common entities decoded.
std::string html_as_text(std::string_view html) {
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            const auto end = html.find('>', i);
            if (end == std::string_view::npos) break;
            const std::string tag = core::ascii_lower(html.substr(i + 1, end - i - 1));
            if (tag.starts_with("br") || tag == "/p" || tag == "/div" || tag == "/tr" || tag.starts_with("/h"))
                out += '\n';
            i = end + 1;
            continue;
        }
        if (html[i] == '&') {
            static const std::pair<std::string_view, char> entities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
            bool replaced = false;
            for (const auto& [entity, c] : entities)
                if (html.substr(i).starts_with(entity)) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            if (replaced) continue;
        }
        out += html[i++];
    }
    return std::string(core::trim_unicode(out));
}

std::string text_as_html(std::string_view text) {
    std::string out = "<html><body>";
    for (const char c : text) {
        if (c == '\n')
            out += "<br/>";
        else if (c == '<')
            out += "&lt;";
        else if (c != '\r')
            out += c;
    }
    return out + "</body></html>";
}

struct Walk {
    bool content_mode = false;
    // Whether the message's lines end in CR LF, as IMAP delivers them: GMime
    // writes an attached message with bare LF unless told otherwise.
    bool crlf = true;
    std::optional<std::string> text;
    std::optional<std::string> html;
    json attachments = json::array();

    json attachment(GMimeObject* object, std::size_t size, const std::string* bytes) const {
        json a{{"filename", nullptr}, {"content_type", nullptr}, {"size", size}, {"content_id", nullptr}};
        // Read from the object, not through GMimePart: an attached message has a file name too.
        const char* filename = g_mime_object_get_content_disposition_parameter(object, "filename");
        if (filename == nullptr) filename = g_mime_object_get_content_type_parameter(object, "name");
        a["filename"] = json_text(filename);
        if (is_content_type(last_raw(g_mime_object_get_header_list(object), "Content-Type"))) {
            GMimeContentType* type = g_mime_object_get_content_type(object);
            const char* subtype = g_mime_content_type_get_media_subtype(type);
            const char* media = g_mime_content_type_get_media_type(type);
            if (media != nullptr && *media != '\0')
                a["content_type"] = (subtype != nullptr && *subtype != '\0') ? fmt::format("{}/{}", media, subtype)
                                                                             : std::string(media);
        }
        if (const char* id = last_raw(g_mime_object_get_header_list(object), "Content-ID")) {
            if (const std::string last = last_identifier(id); !last.empty()) a["content_id"] = last;
        }
        if (content_mode) {
            if (size <= kMaxInlineAttachmentBytes)
                a["content_base64"] = core::base64_encode(bytes ? std::string_view(*bytes) : std::string_view{});
            else
                a["content_skipped"] = fmt::format("larger than {} bytes", kMaxInlineAttachmentBytes);
        }
        return a;
    }

    void visit(GMimeObject* object) {
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
                visit(g_mime_multipart_get_part(multipart, i));
            return;
        }
        if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            std::string raw;
            if (inner != nullptr) {
                // Written with its length: the message may hold NUL bytes.
                GPtr<GMimeStream> sink(g_mime_stream_mem_new());
                GMimeFormatOptions* format = g_mime_format_options_new();
                g_mime_format_options_set_newline_format(format,
                                                         crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
                g_mime_object_write_to_stream(GMIME_OBJECT(inner), format, sink.get());
                g_mime_format_options_free(format);
                GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
                raw.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
            }
            attachments.push_back(attachment(object, raw.size(), &raw));
            return;
        }
        if (!GMIME_IS_PART(object)) return;
        GMimePart* part = GMIME_PART(object);
        GMimeContentType* type = g_mime_object_get_content_type(object);
        const bool attached = g_mime_part_is_attachment(part);
        if (!attached && g_mime_content_type_is_type(type, "text", "plain") && !text) {
            // A body kept as sent (no charset, UTF-8 or ASCII named, or one no converter knows) may not be UTF-8.
            text = core::utf8_lossy(part_text(part));
            return;
        }
        if (!attached && g_mime_content_type_is_type(type, "text", "html") && !html) {
            html = core::utf8_lossy(part_text(part));
            return;
        }
        const std::string bytes = part_text(part);
        attachments.push_back(attachment(object, bytes.size(), &bytes));
    }
};

// The reader keeps the top-level Content-* fields on the message's body part
// rather than in the message's own list; both together, in the order they
// stand in the message, are the top-level header.
std::vector<GMimeHeader*> top_level_fields(GMimeMessage* message) {
    std::vector<GMimeHeader*> out;
    GMimeObject* body = g_mime_message_get_mime_part(message);
    for (GMimeHeaderList* list :
         {g_mime_object_get_header_list(GMIME_OBJECT(message)), body ? g_mime_object_get_header_list(body) : nullptr}) {
        const int n = list ? g_mime_header_list_get_count(list) : 0;
        for (int i = 0; i < n; ++i) out.push_back(g_mime_header_list_get_header_at(list, i));
    }
    std::ranges::stable_sort(out, {}, [](GMimeHeader* h) { return g_mime_header_get_offset(h); });
    return out;
}

}  // namespace

std::optional<json> mail_to_record(std::string_view raw, bool content_mode) {
    reader_once();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return std::nullopt;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    const std::vector<GMimeHeader*> fields = top_level_fields(message.get());
    if (headers == nullptr || fields.empty()) return std::nullopt;

    Walk walk{content_mode, raw.find("\r\n") != std::string_view::npos, std::nullopt, std::nullopt, json::array()};
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) walk.visit(body);

    json record = json::object();
    record["attachments"] = std::move(walk.attachments);
    record["from"] = first_or_null(sources::imap::mail_address_list(addresses_of(last_raw(headers, "From"))));
    record["to"] = sources::imap::mail_address_list(addresses_of(last_raw(headers, "To")));
    record["cc"] = sources::imap::mail_address_list(addresses_of(last_raw(headers, "Cc")));
    record["reply_to"] = first_or_null(sources::imap::mail_address_list(addresses_of(last_raw(headers, "Reply-To"))));
    record["subject"] = nullptr;
    if (const char* subject = last_raw(headers, "Subject")) {
        GText unfolded(g_mime_utils_header_unfold(subject));
        GText decoded(g_mime_utils_header_decode_text(nullptr, unfolded.get()));
        if (decoded) record["subject"] = core::utf8_lossy(core::trim_unicode(decoded.get()));
    }
    record["date"] = date_of(last_raw(headers, "Date"));
    record["message_id"] = nullptr;
    if (const char* id = last_raw(headers, "Message-ID")) {
        if (const std::string last = last_identifier(id); !last.empty()) record["message_id"] = "<" + last + ">";
    }
    record["in_reply_to"] = nullptr;
    if (const char* refs = last_raw(headers, "In-Reply-To")) {
        if (const std::string last = last_identifier(refs); !last.empty()) record["in_reply_to"] = last;
    }

    json raw_headers = json::object();
    std::size_t counted = 0;
    for (std::size_t i = 0; i < fields.size() && counted < kMaxRecordHeaders; ++i) {
        GMimeHeader* h = fields[i];
        const char* value = g_mime_header_get_raw_value(h);
        const char* name = g_mime_header_get_name(h);
        if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) continue;
        if (name == nullptr || !g_utf8_validate(name, -1, nullptr)) continue;
        ++counted;
        const std::string key = core::ascii_lower(name);
        if (!raw_headers.contains(key)) raw_headers[key] = std::string(core::trim_unicode(value));
    }
    record["headers"] = std::move(raw_headers);

    if (walk.text && !walk.html) walk.html = text_as_html(*walk.text);
    if (walk.html && !walk.text) walk.text = html_as_text(*walk.html);
    record["text"] = walk.text ? json(*walk.text) : json(nullptr);
    record["html"] = walk.html ? json(*walk.html) : json(nullptr);
    return record;
}

}  // namespace kelm::pipeline::imap_source
