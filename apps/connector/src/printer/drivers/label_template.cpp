/*
 * Turns `${name}` label templates into printer text. Template text is parsed into literal and
 * placeholder parts, which are then filled from a LabelFields that split_label_fields must have
 * built from the job, because the quantity is read from its own member and not from the field
 * list. Nothing is shared between calls, and bad input comes back as an error value with a
 * message. The control character checks and the single-byte encoder go through one UTF-8 decoder,
 * so they agree on what counts as a character.
 */
#include "printer/drivers/label_template.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "printer/drivers/job_numbers.hpp"

namespace kelm::printer::drivers {

using link::printer_fail;
using link::PrinterErrorKind;

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Decodes one UTF-8 character at `pos`; stray bytes decode as themselves.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    // Plain char may be signed, and 0xC3 would then be negative and fall below every threshold in
    // the next line.
    const auto lead = static_cast<unsigned char>(s[pos]);
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text falls back to one byte, which keeps the loop below
    // from reading past the end.
    if (pos + len > s.size()) len = 1;
    if (len == 1) return {lead, 1};
    // The mask keeps the payload bits of the lead byte. For C3 A9, len is 2 and the mask 0x1F,
    // leaving 0x03; the next byte adds 0x29, giving U+00E9.
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    return {cp, len};
}

}  // namespace

std::optional<char32_t> first_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = decode_at(text, i);
        // The test is on the decoded value, so the overlong pair C0 8A counts as U+000A, and a
        // lone byte 0x85 counts as U+0085.
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return cp;
        i += len;
    }
    return std::nullopt;
}

Result<void> check_template_name(std::string_view name) {
    bool ok = !core::is_blank(name) && name.size() <= 64;
    // The ok flag also ends the loop, so a name that is already refused is not decoded.
    for (std::size_t i = 0; ok && i < name.size();) {
        auto [cp, len] = decode_at(name, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) ok = false;
        i += len;
    }
    if (!ok) return fail(fmt::format("template name '{}' must be 1\u201364 printable characters", name));
    return {};
}

// Drops blank lines and trims the others. The separator follows each kept line, the last one
// included, so "a\n\nb" with separator "|" gives "a|b|".
std::string normalize_template_lines(std::string_view text, std::string_view separator) {
    std::string out;
    std::size_t start = 0;
    // The last line needs no newline: end then becomes text.size(), and start moves one past it,
    // which ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode(line);
        if (!line.empty()) {
            out += line;
            out += separator;
        }
        start = end + 1;
    }
    return out;
}

// Literal text gathers in one buffer until a placeholder or the end flushes it, so neighbouring
// literals are merged and no empty literal part is stored.
link::PrinterResult<std::vector<LabelPart>> parse_label_template(std::string_view text) {
    std::vector<LabelPart> parts;
    std::string literal;
    std::size_t i = 0;
    while (i < text.size()) {
        // The escape puts out "${" and skips three characters, so the rest of "$${x}" is read as
        // ordinary text and yields "${x}".
        if (text.substr(i).starts_with("$${")) {
            literal += "${";
            i += 3;
        } else if (text.substr(i).starts_with("${")) {
            const auto close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                return printer_fail(PrinterErrorKind::invalid, "placeholder '${' is not closed");
            }
            const std::string_view name = text.substr(i + 2, close - i - 2);
            if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
                return printer_fail(
                    PrinterErrorKind::invalid,
                    fmt::format("placeholder '${{{}}}' must be letters, digits, '_', '-' or '.'", name));
            }
            // The pending literal must go in before the placeholder to keep the template's order;
            // the exchange leaves the buffer empty for the next run.
            if (!literal.empty()) parts.emplace_back(std::exchange(literal, {}));
            parts.emplace_back(LabelPlaceholder{std::string(name)});
            i = close + 1;
        } else {
            // A '$' that does not begin "${" or "$${" lands here and stays as it is, as in "a$b".
            literal += text[i++];
        }
    }
    if (!literal.empty()) parts.emplace_back(std::move(literal));
    return parts;
}

// Takes "quantity" out of the job's fields and keeps the others in order. Without such a field the
// quantity stays 1; if it occurs more than once, each one is checked and the last one counts.
link::PrinterResult<LabelFields> split_label_fields(const JobFields& fields, std::uint64_t max_quantity) {
    LabelFields out;
    for (const auto& [name, value] : fields) {
        if (name != "quantity") {
            out.fields.emplace_back(name, value);
            continue;
        }
        const std::string_view trimmed = core::trim_unicode(value);
        std::uint64_t q = 0;
        // parse_job_number accepts a leading '+', so "+3" would pass as 3 without this stricter
        // check. White space around the digits is still allowed.
        const bool digits = all_digits(trimmed);
        auto parsed = digits ? parse_job_number<std::uint64_t>(trimmed) : std::nullopt;
        // A number too large for 64 bits has no parsed value and is refused here together with 0
        // and anything above the maximum.
        if (!parsed || *parsed < 1 || *parsed > max_quantity) {
            return printer_fail(
                PrinterErrorKind::invalid,
                fmt::format("quantity must be a whole number from 1 to {}, got \"{}\"", max_quantity, value));
        }
        q = *parsed;
        out.quantity = q;
    }
    return out;
}

link::PrinterResult<RenderedLabel> fill_label_template(const std::vector<LabelPart>& parts, const LabelFields& fields,
                                                       const LabelEscape& escape) {
    RenderedLabel out;
    for (const auto& part : parts) {
        if (const auto* lit = std::get_if<std::string>(&part)) {
            out.text += *lit;
            continue;
        }
        const auto& name = std::get<LabelPlaceholder>(part).name;
        // The quantity is handled before the field lookup and skips the escape, since its text is
        // decimal digits only.
        if (name == "quantity") {
            out.text += std::to_string(fields.quantity);
            out.uses_quantity = true;
            continue;
        }
        // The first field with the name wins if the job repeats it.
        auto it =
            std::find_if(fields.fields.begin(), fields.fields.end(), [&](const auto& f) { return f.first == name; });
        if (it == fields.fields.end()) {
            std::string names;
            for (const auto& f : fields.fields) names += (names.empty() ? "" : ", ") + f.first;
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("template placeholder ${{{}}} has no value (job fields: {})", name,
                                            names.empty() ? "none" : names));
        }
        // Only field values are escaped. Literals are copied unchanged because they are already in
        // the printer's language.
        auto escaped = escape(it->second);
        if (!escaped) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("field '{}': {}", name, escaped.error().message));
        }
        out.text += *escaped;
    }
    return out;
}

link::PrinterResult<RenderedLabel> render_label_template(std::string_view text, const LabelFields& fields,
                                                         const LabelEscape& escape) {
    auto parts = parse_label_template(text);
    if (!parts) return std::unexpected(parts.error());
    return fill_label_template(*parts, fields, escape);
}

link::PrinterError not_a_template_error(std::string_view driver, std::string_view message,
                                        const std::map<std::string, std::string>& templates) {
    std::string names;
    // The map iterates in key order, so the names in the message are sorted whatever order they
    // were added in.
    for (const auto& [name, text] : templates) names += (names.empty() ? "" : ", ") + name;
    return {PrinterErrorKind::invalid, fmt::format("{}: '{}' is not a template of this printer (templates: {})", driver,
                                                   message, names.empty() ? "none" : names)};
}

link::PrinterResult<std::string> encode_single_byte(std::string_view text, proto::PrinterEncoding encoding) {
    const char32_t limit = encoding == proto::PrinterEncoding::ascii ? 0x7F : 0xFF;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = decode_at(text, i);
        if (cp > limit) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("character '{}' (U+{:04X}) is not available with encoding {}",
                                            text.substr(i, len), static_cast<std::uint32_t>(cp),
                                            encoding == proto::PrinterEncoding::ascii ? "ascii" : "latin1"));
        }
        // The limit check above guarantees that the value fits in one byte, so U+00E9 becomes the
        // single byte 0xE9.
        out += static_cast<char>(cp);
        i += len;
    }
    return out;
}

// The literal is split after the first \x1B because a hex escape takes in all hex digits that
// follow, and 'A' is one. Key "01" with quantity 4 gives ESC A, ESC /01, ESC Q4, ESC Z.
std::string sato_form_recall(std::string_view key, std::uint64_t quantity) {
    return fmt::format(
        "\x1B"
        "A\x1B/{}\x1BQ{}\x1B"
        "Z",
        key, quantity);
}

}  // namespace kelm::printer::drivers
