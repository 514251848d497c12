/*
 * Builds the bytes of one mail and the envelope addresses that go with it. compose_message parses
 * the addresses, builds the bodies, hangs them and the attachments under one root part, and writes
 * the whole with GMime into memory. GMime objects are reference counted: the part builders here
 * return a raw pointer that owns one reference, and whoever puts the object into a parent drops
 * that reference afterwards. On an early return an owned reference must be given back, by GPtr or
 * by hand.
 */
#include "nodes/email/email_message.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gmime/gmime.h>

#include "core/text.hpp"
#include "nodes/email/email_node_check.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

// Gives back the one reference a GPtr holds; the object lives on while a parent holds another.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;


// ASCII text without control characters and with lines of at most 998
// bytes goes as it is; anything else as Base64.
bool plain_7bit(std::string_view bytes) {
    std::size_t line = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            line = 0;
            continue;
        }
        if (c == '\r') {
            // A CR passes only as the first half of CR LF, so "a\rb" and a final "\r" are both
            // refused. It adds nothing to the line length.
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') return false;
            continue;
        }
        // The count comes last in the chain, so it grows only for bytes that passed the other
        // tests: the 998th byte of a line is accepted, the 999th refused.
        if (c >= 0x80 || c == 0x7f || (c < 0x20 && c != '\t') || ++line > 998) return false;
    }
    return true;
}

// The memory stream copies the bytes, and the wrapper and the part take references of their own,
// so `bytes` and both local pointers may go when this returns.
void set_content(GMimePart* part, std::string_view bytes) {
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

// The content must be in place before the encoding is chosen, because GMime scans it for the
// choice. The caller owns the returned reference.
GMimeObject* text_part(const char* subtype, std::string_view text) {
    GMimePart* part = GMIME_PART(g_mime_text_part_new_with_subtype(subtype));
    set_content(part, text);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    auto encoding = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
    // GMime's choice lets a CR that ends no line go as 7bit, and it reaches
    // the wire raw, where "\r.\r" ends the mail's data at some relays and
    // what follows passes as commands of its own.
    if (!plain_7bit(text) && (encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT))
        encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    g_mime_part_set_content_encoding(part, encoding);
    return GMIME_OBJECT(part);
}

// Takes over the caller's reference to each child: g_mime_multipart_add adds the parent's own, and
// the unref drops the one handed in.
GMimeObject* multipart(const char* subtype, std::vector<GMimeObject*> children) {
    GMimeMultipart* parent = g_mime_multipart_new_with_subtype(subtype);
    for (GMimeObject* child : children) {
        g_mime_multipart_add(parent, child);
        g_object_unref(child);
    }
    return GMIME_OBJECT(parent);
}

// Parses each text, writes it to the header of the given type and appends the bare address to
// `envelope`. It stops at the first text that does not parse, with the entries before it already
// added, so a caller must then discard message and envelope.
Result<void> add_mailboxes(GMimeMessage* message, GMimeAddressType type, std::string_view field,
                           const std::vector<std::string>& texts, std::vector<std::string>& envelope) {
    for (const auto& text : texts) {
        auto mailbox = parse_mailbox(text);
        if (!mailbox) return fail(fmt::format("{} address '{}': {}", field, text, mailbox.error().message));
        // Bcc goes into the envelope only: the transmitted message never names it.
        if (type != GMIME_ADDRESS_TYPE_BCC)
            g_mime_message_add_mailbox(message, type, mailbox->name ? mailbox->name->c_str() : nullptr,
                                       mailbox->address.c_str());
        envelope.push_back(std::move(mailbox->address));
    }
    return {};
}

}  // namespace

// Only the part after the last dot counts, in lower case: "orders.CSV" is CSV, "a.csv.gz" is not.
// A name without a dot is taken whole, so "csv" gives text/csv.
std::string attachment_content_type(std::string_view filename, const std::optional<std::string>& explicit_type) {
    if (explicit_type) return *explicit_type;
    const auto dot = filename.rfind('.');
    const std::string extension =
        core::ascii_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
    if (extension == "json") return "application/json";
    if (extension == "html" || extension == "htm") return "text/html";
    if (extension == "csv") return "text/csv";
    if (extension == "xml") return "application/xml";
    if (extension == "txt" || extension == "log") return "text/plain";
    if (extension == "pdf") return "application/pdf";
    return "application/octet-stream";
}

std::string message_build_error(std::string_view reason) {
    return fmt::format("cannot build the message: {}", reason);
}

void start_mime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

Result<ComposedMail> compose_message(const PreparedMail& mail) {
    start_mime();
    ComposedMail out;
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    {
        // A one-element list through the same helper; on success it holds exactly one address, so
        // front() exists.
        std::vector<std::string> sender;
        if (auto ok = add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, "from", {mail.from}, sender); !ok)
            return fail(std::move(ok.error()));
        out.sender = std::move(sender.front());
    }
    // GMime takes C strings: a NUL would end the text there, and the mail
    // would not say what the node reports it sent.
    if (mail.subject.find('\0') != std::string::npos)
        return fail(message_build_error("the subject holds a NUL character"));
    for (const auto& attachment : mail.attachments)
        if (attachment.filename.find('\0') != std::string::npos)
            return fail(message_build_error("an attachment's file name holds a NUL character"));
    g_mime_message_set_subject(message.get(), mail.subject.c_str(), "utf-8");
    // To, Cc, Bcc in this order is also the order of `recipients`.
    if (auto ok = add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, "to", mail.to, out.recipients); !ok)
        return fail(std::move(ok.error()));
    if (auto ok = add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, "cc", mail.cc, out.recipients); !ok)
        return fail(std::move(ok.error()));
    if (auto ok = add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_BCC, "bcc", mail.bcc, out.recipients); !ok)
        return fail(std::move(ok.error()));
    if (mail.reply_to) {
        // Reply-To belongs in the header, not in the envelope, so its address is collected here
        // and dropped.
        std::vector<std::string> unused;
        if (auto ok = add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO, "reply_to", {*mail.reply_to}, unused);
            !ok)
            return fail(std::move(ok.error()));
    }

    // Checked before the first part is built: the parts below are raw references that an early
    // return would leak.
    if (!mail.body && !mail.html) return fail("the mail has no body");
    GMimeObject* bodies = nullptr;
    if (mail.alternative_in_mixed) {
        if (!mail.body) return fail("the mail has no body");
        std::vector<GMimeObject*> alternatives{text_part("plain", *mail.body)};
        if (mail.html) alternatives.push_back(text_part("html", *mail.html));
        bodies = multipart("alternative", std::move(alternatives));
    } else if (mail.body && mail.html)
        bodies = multipart("alternative", {text_part("plain", *mail.body), text_part("html", *mail.html)});
    else if (mail.body)
        bodies = text_part("plain", *mail.body);
    else
        bodies = text_part("html", *mail.html);

    // True exactly when `bodies` is already a multipart/alternative.
    const bool alternative = mail.alternative_in_mixed || (mail.body && mail.html);
    GMimeObject* root = nullptr;
    if (mail.attachments.empty()) {
        // Two bodies go as an alternative inside a mixed part; one alone as itself.
        root = alternative ? multipart("mixed", {bodies}) : bodies;
    } else {
        // A single body gets a mixed part of its own, so with a file the tree is
        // mixed(mixed(text), file); two bodies give mixed(alternative(text, html), file).
        std::vector<GMimeObject*> parts{alternative ? bodies : multipart("mixed", {bodies})};
        for (const auto& attachment : mail.attachments) {
            GMimeContentType* type = is_media_type(attachment.content_type)
                                         ? g_mime_content_type_parse(nullptr, attachment.content_type.c_str())
                                         : nullptr;
            if (type == nullptr) {
                // `parts` holds raw references, the bodies included, and no parent has taken them
                // yet, so they are released by hand.
                for (GMimeObject* part : parts) g_object_unref(part);
                return fail(fmt::format("attachment '{}': content type '{}': {}", attachment.filename,
                                        attachment.content_type, "not a media type"));
            }
            GMimePart* part = g_mime_part_new();
            g_mime_object_set_content_type(GMIME_OBJECT(part), type);
            g_object_unref(type);
            GPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
            g_mime_content_disposition_set_disposition(disposition.get(), "attachment");
            g_mime_content_disposition_set_parameter(disposition.get(), "filename", attachment.filename.c_str());
            g_mime_object_set_content_disposition(GMIME_OBJECT(part), disposition.get());
            set_content(part, attachment.bytes);
            // Only text may go as it is: its lines are sent with CR LF ends,
            // which would change the bytes of any other file.
            const bool text = core::ascii_lower(attachment.content_type).starts_with("text/");
            // A CSV with a byte above 0x7f, a lone CR or a line over 998 bytes goes as Base64
            // despite its text type.
            g_mime_part_set_content_encoding(part, text && plain_7bit(attachment.bytes)
                                                       ? GMIME_CONTENT_ENCODING_7BIT
                                                       : GMIME_CONTENT_ENCODING_BASE64);
            parts.push_back(GMIME_OBJECT(part));
        }
        root = multipart("mixed", std::move(parts));
    }
    g_mime_message_set_mime_part(message.get(), root);
    // The message keeps its own reference; from here on `message` alone frees the tree.
    g_object_unref(root);

    GDateTime* now = g_date_time_new_now_utc();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);

    // A clone, because the default options are shared by the whole process.
    GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> sink(g_mime_stream_mem_new());
    const auto written = g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, sink.get());
    g_mime_format_options_free(options);
    if (written < 0) return fail(message_build_error("the message could not be written"));
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    // Copied out while `sink`, which owns the array, is still alive.
    out.bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return out;
}

}  // namespace kelm::pipeline::nodes::email
