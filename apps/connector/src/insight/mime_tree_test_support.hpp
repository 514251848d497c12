// A mail as the SMTP peer received it, read back with GMime into one line:
// "type;charset[child, child]" with attachment names, for the mail tests.
#pragma once

#include <string>

#include <gmime/gmime.h>

namespace kelm::insight::testing_support {

// Walks the tree depth first, appending to out. A multipart with a text and a named attachment
// gives "multipart/mixed[text/plain;utf-8, application/pdf a.pdf]".
inline void describe_mime_part(GMimeObject* part, std::string& out) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    gchar* mime = g_mime_content_type_get_mime_type(type);
    out += mime;
    // GMime hands over this string, so it is freed here; the charset and file name below stay
    // owned by their objects and must not be freed.
    g_free(mime);
    if (const char* charset = g_mime_content_type_get_parameter(type, "charset")) out += std::string(";") + charset;
    if (GMIME_IS_MULTIPART(part)) {
        auto* multi = GMIME_MULTIPART(part);
        out += "[";
        for (int i = 0; i < g_mime_multipart_get_count(multi); ++i) {
            if (i > 0) out += ", ";
            describe_mime_part(g_mime_multipart_get_part(multi, i), out);
        }
        out += "]";
    } else if (GMIME_IS_PART(part)) {
        if (const char* name = g_mime_part_get_filename(GMIME_PART(part))) out += std::string(" ") + name;
    }
}

inline std::string mime_tree(const std::string& data) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    std::string out;
    if (message != nullptr) {
        // The part belongs to the message, so it has to be described before the message is
        // released. Data that gives no message leaves the result empty.
        describe_mime_part(g_mime_message_get_mime_part(message), out);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

}  // namespace kelm::insight::testing_support
