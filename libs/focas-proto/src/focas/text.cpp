/*
 * Turns raw bytes into valid UTF-8 by decoding them to code points, replacing malformed sequences,
 * and encoding the result again. The public functions differ in what they drop: one keeps
 * everything, one cuts at the first NUL before decoding, and one trims both ends after decoding.
 */
#include "focas/text.hpp"

#include "focas/functions.hpp"

#include <algorithm>
#include <vector>

namespace kelm::focas {
namespace {

// Does not check for surrogates or values above U+10FFFF; it relies on decode_points never
// producing them. U+20AC, for example, becomes e2 82 ac.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Code points of the bytes; each maximal invalid subpart becomes U+FFFD.
std::vector<char32_t> decode_points(ByteView b) {
    std::vector<char32_t> points;
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t lead = b[i];
        if (lead < 0x80) {
            points.push_back(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        char32_t cp = 0;
        // These bounds apply to the first continuation byte only. Narrowing them for e0 and f0
        // rejects overlong forms, for ed surrogates, and for f4 values above U+10FFFF.
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            need = 1;
            cp = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            need = 2;
            cp = lead & 0x0f;
            if (lead == 0xe0) lo = 0xa0;
            if (lead == 0xed) hi = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            need = 3;
            cp = lead & 0x07;
            if (lead == 0xf0) lo = 0x90;
            if (lead == 0xf4) hi = 0x8f;
        } else {
            // Stray continuation bytes, the always overlong c0 and c1, and f5 and above cannot
            // start a sequence, so one byte is replaced at a time.
            points.push_back(0xfffd);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const std::uint8_t lower = k == 0 ? lo : 0x80;
            const std::uint8_t upper = k == 0 ? hi : 0xbf;
            if (j >= b.size() || b[j] < lower || b[j] > upper) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b[j] & 0x3f);
        }
        points.push_back(ok ? cp : 0xfffd);
        // After a failure j is at the offending byte, which is then read again as a possible lead:
        // e2 82 41 gives U+FFFD and "A", so the valid letter is not lost.
        i = j;
    }
    return points;
}

// NUL counts as blank here, so zero padding goes together with spaces. U+FFFD does not, so damaged
// bytes at the ends stay visible.
bool trimmable(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x20:
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200a;
    }
}

std::string encode_points(const std::vector<char32_t>& points, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        append_utf8(out, points[i]);
    }
    return out;
}

}  // namespace

std::string utf8_lossy(ByteView bytes) {
    auto points = decode_points(bytes);
    return encode_points(points, 0, points.size());
}

// Without a NUL the whole input is used. Bytes after the first NUL are never decoded, so leftovers
// there cannot add replacement characters.
std::string nul_ended_text(ByteView bytes) {
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return utf8_lossy(bytes.first(static_cast<std::size_t>(end - bytes.begin())));
}

}  // namespace kelm::focas

namespace kelm::focas {

// Trimming code points rather than bytes removes a wide blank such as e3 80 80 (U+3000) whole.
// Blanks inside stay: 20 41 00 42 00 keeps 41 00 42. An input of blanks only gives an empty
// string, as the second loop stops at `from`.
std::string parse_text_field(ByteView data) {
    auto points = decode_points(data);
    std::size_t from = 0;
    std::size_t to = points.size();
    while (from < to && trimmable(points[from])) ++from;
    while (to > from && trimmable(points[to - 1])) --to;
    return encode_points(points, from, to);
}

}  // namespace kelm::focas
