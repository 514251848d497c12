/*
 * Walks text one UTF-8 character at a time, with one helper that measures the character at the
 * current position and another that tells whether it is a control. The two public functions differ
 * in their order of steps: the label is cut while it is copied and trimmed last, whereas the note
 * is trimmed first and cut last.
 */
#include "core/text_clean.hpp"

#include "core/text.hpp"

namespace kelm::core {
namespace {

// Length of the UTF-8 character starting at `i`; a byte that starts no
// well-formed sequence counts as a character of its own.
std::size_t clean_char_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    if (lead >= 0xF0 && lead <= 0xF4)
        n = 4;
    else if (lead >= 0xE0)
        n = 3;
    else if (lead >= 0xC2 && lead <= 0xDF)
        n = 2;
    if (n == 1 || i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// U+0000-U+001F and U+007F-U+009F (the C1 controls are 0xC2 0x80-0x9F).
bool clean_is_control(std::string_view ch) {
    const auto b0 = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1) return b0 < 0x20 || b0 == 0x7F;
    return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

}  // namespace

std::string clean_line(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size() && count < 64;) {
        const std::size_t n = clean_char_length(text, i);
        const std::string_view ch = text.substr(i, n);
        i += n;
        if (clean_is_control(ch)) continue;
        kept += ch;
        // Dropped controls do not count, but leading spaces do, because trimming comes later: 64
        // spaces followed by "a" give "unknown".
        ++count;
    }
    const std::string_view trimmed = core::trim_unicode(kept);
    return trimmed.empty() ? std::string("unknown") : std::string(trimmed);
}

std::optional<std::string> clean_note(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string spaced;
    spaced.reserve(text->size());
    for (std::size_t i = 0; i < text->size();) {
        const std::size_t n = clean_char_length(*text, i);
        const std::string_view ch = std::string_view(*text).substr(i, n);
        i += n;
        if (clean_is_control(ch))
            spaced += ' ';
        else
            spaced += ch;
    }
    const std::string_view trimmed = core::trim_unicode(spaced);
    std::size_t end = 0;
    // Moves `end` by whole characters, so the cut cannot split a well-formed one.
    for (std::size_t count = 0; end < trimmed.size() && count < 500; ++count) end += clean_char_length(trimmed, end);
    // Each step above adds at least one byte, so `end` is 0 only when trimming left nothing.
    if (end == 0) return std::nullopt;
    return std::string(trimmed.substr(0, end));
}

}  // namespace kelm::core
