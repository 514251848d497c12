/*
 * Turns the `delimiter` setting into one code point and checks the options that can be wrong
 * although they were read without error. check_csv_opts parses the delimiter only to see whether
 * it is valid, so callers still call parse_csv_delimiter for the separator.
 */
#include "sftp/csv_opts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::sftp {
namespace {

// The one character of a valid UTF-8 text, or nothing when it holds more.
std::optional<char32_t> single_character(std::string_view text) {
    if (text.empty() || !core::is_valid_utf8(text)) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    // Validity was checked above, so the first byte cannot be a continuation byte and these bounds
    // are enough to give the length.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (text.size() != length) return std::nullopt;
    if (length == 1) return lead;
    // The shift leaves the payload bits of the first byte: for C2 A7 the mask is 0x1F, giving 2,
    // and (2 << 6) | 0x27 is 0xA7.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return c;
}

}  // namespace

Result<char32_t> parse_csv_delimiter(const std::optional<std::string>& delimiter) {
    if (!delimiter || delimiter->empty()) return U',';
    const std::string& text = *delimiter;
    if (text == "\t" || text == "\\t" || text == "tab") return U'\t';
    auto refused = [&] { return fail(fmt::format("csv.delimiter must be one character (or tab), got '{}'", text)); };
    const auto c = single_character(text);
    if (!c || *c == U'\n' || *c == U'\r' || *c == U'"') return refused();
    return *c;
}

Result<void> check_csv_opts(const CsvOpts& opts) {
    if (auto delimiter = parse_csv_delimiter(opts.delimiter); !delimiter) return fail(std::move(delimiter.error()));
    if (opts.columns) {
        const auto& names = *opts.columns;
        if (names.empty() || std::any_of(names.begin(), names.end(), [](const auto& n) { return core::is_blank(n); }))
            return fail("csv.columns must list non-empty names");
    }
    return {};
}

}  // namespace kelm::sftp

namespace kelm::core {

template Result<sftp::CsvOpts> read_value<sftp::CsvOpts>(ValueSource&, NullPolicy);
template void write_value<sftp::CsvOpts>(JsonWriter&, const sftp::CsvOpts&);

}  // namespace kelm::core
