// File extensions to MIME types for the dashboard fallback: the common web,
// document, media and archive types of the usual extension lists, first
// listed type where an extension has several.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "api/dashboard.hpp"

namespace kelm::api {
namespace {

// Finds a MIME type by cutting the extension out of a name, lowering its case and searching a
// sorted table by bisection. The search relies on the order of the rows: a new one must go in at
// its sorted place, in lower case, and the array's size must grow with it.
struct MimeRow {
    std::string_view ext;  // lower case
    std::string_view type;
};

// Sorted by extension.
constexpr std::array<MimeRow, 74> kMime = {{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"cjs", "application/node"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/x-flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
}};

// The answer for names without an extension and for extensions not in the table, so callers get a
// type in either case.
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

// "assets/App.MIN.JS" gives the segment "App.MIN.JS", the extension "js" and so "text/javascript".
// The returned view refers to static text and stays valid after the name is gone.
std::string_view mime_type_for(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    // Directories are cut off first, or the dot in "v1.2/readme" would yield the extension
    // "2/readme".
    const std::string_view segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // The last dot counts: "backup.tar.gz" is looked up as "gz".
    const std::size_t dot = segment.rfind('.');
    // No dot, a leading dot alone (".env") and ".." have no extension.
    if (dot == std::string_view::npos || dot == 0 || segment == "..") return kOctetStream;
    // An own copy, since the view can't be changed in place. A name ending in a dot gives an empty
    // extension, which matches no row.
    std::string ext(segment.substr(dot + 1));
    // The parameter is unsigned because tolower is undefined for negative values, which a plain
    // char may hold for bytes above 127.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = std::lower_bound(kMime.begin(), kMime.end(), ext,
                               [](const MimeRow& row, const std::string& e) { return row.ext < e; });
    // lower_bound yields the first row not below the extension, which need not be equal: "jpe"
    // lands on "jpeg" and falls back. The end check has to come first, as past the last row there
    // is nothing to read.
    return it != kMime.end() && it->ext == ext ? it->type : kOctetStream;
}

}  // namespace kelm::api
