// Counting a mail's structure from its text, without parsing it.
#include "sources/imap/run/mail_structure.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace kelm::pipeline::imap_source {

namespace {

// Past these, every line that opens with "--" counts as a boundary: a
// declared boundary is then not worth looking up for each such line.
constexpr std::size_t kMaxBoundaryLengths = 64;
constexpr std::size_t kMaxBoundaryBytes = 1024;

std::string_view without_cr(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

bool is_continuation(std::string_view line) {
    return line.front() == ' ' || line.front() == '\t';
}

// The boundaries the Content-Type fields declare, and the lengths they
// come in; past the bounds above, every "--" line is taken for one.
class Boundaries {
public:
    // Takes what one field's text (folded lines joined) declares; the first
    // boundary it names, when read.
    std::optional<std::string> declare(std::string_view field) {
        std::optional<std::string> first;
        // Once every "--" line counts, a field's boundaries change nothing of
        // that; its first is still read, for the depth of the multiparts.
        const std::string lower = core::ascii_lower(field);
        for (std::size_t at = lower.find("boundary"); at != std::string::npos; at = lower.find("boundary", at + 1)) {
            std::size_t i = at + 8;
            while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
            // An encoded or continued parameter ("boundary*0="), or a comment
            // before its "=", is not read here: any "--" line may then be
            // one of its boundaries.
            if (i < lower.size() && (lower[i] == '*' || lower[i] == '(')) {
                every_dash_line_ = true;
                return first;
            }
            if (i >= lower.size() || lower[i] != '=') continue;
            ++i;
            while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
            // A value is looked for no further than one byte past the
            // longest that is read: a field of "boundary=boundary=..." would
            // otherwise be read to its end once for each of its words.
            const bool quoted = i < field.size() && field[i] == '"';
            if (quoted) ++i;
            const std::string_view window = field.substr(std::min(i, field.size()), kMaxBoundaryBytes + 1);
            const std::size_t end = quoted ? window.find('"') : window.find_first_of("; \t");
            std::string value(window.substr(0, end));
            // A quoted pair, a comment or an encoded word is read apart by
            // the parser (it decodes words even where the standard forbids
            // them): the boundary it means is not this text.
            if (value.find_first_of("\\()") != std::string::npos || value.find("=?") != std::string::npos) {
                every_dash_line_ = true;
                return first;
            }
            if (!first) first = value;
            if (every_dash_line_) return first;
            add(std::move(value));
            if (every_dash_line_) return first;
        }
        return first;
    }

    bool every_dash_line() const { return every_dash_line_; }

    // Whether a line that opens with "--" may be a boundary line.
    bool matches(std::string_view line) const {
        if (every_dash_line_) return true;
        const std::string_view rest = line.substr(2);
        for (const std::size_t length : lengths_)
            if (length <= rest.size() && values_.contains(rest.substr(0, length))) return true;
        return false;
    }

private:
    void add(std::string value) {
        // An empty quoted boundary makes the parser take every line that is
        // just "--" for one.
        if (value.empty() || value.size() > kMaxBoundaryBytes) {
            every_dash_line_ = true;
            return;
        }
        if (std::ranges::find(lengths_, value.size()) == lengths_.end()) {
            if (lengths_.size() == kMaxBoundaryLengths) {
                every_dash_line_ = true;
                return;
            }
            lengths_.push_back(value.size());
        }
        values_.insert(std::move(value));
    }

    std::set<std::string, std::less<>> values_;
    std::vector<std::size_t> lengths_;
    bool every_dash_line_ = false;
};

// The media type of a Content-Type field's text: before its parameters,
// without white space or comments, in lower case ("message/rfc822").
std::string media_type(std::string_view field) {
    const std::size_t colon = field.find(':');
    std::string out;
    int depth = 0;
    for (const char c : field.substr(colon == std::string_view::npos ? 0 : colon + 1)) {
        if (c == '(') ++depth;
        if (depth == 0 && c == ';') break;
        if (depth == 0 && c != ' ' && c != '\t') out += c;
        if (c == ')' && depth > 0) --depth;
    }
    return core::ascii_lower(out);
}

}  // namespace

namespace {

// The fields whose text the parser reads as address lists.
bool is_address_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = core::ascii_lower(core::trim_unicode(line.substr(0, colon)));
    return name == "from" || name == "sender" || name == "reply-to" || name == "to" || name == "cc" || name == "bcc";
}

// The runs of blanks and tabs in a header line (the gaps between its words).
std::size_t blank_runs(std::string_view line) {
    std::size_t runs = 0;
    bool in_run = false;
    for (const char c : line) {
        const bool blank = c == ' ' || c == '\t';
        if (blank && !in_run) ++runs;
        in_run = blank;
    }
    return runs;
}

}  // namespace

bool mail_structure_within(std::string_view raw, std::size_t limit) {
    std::size_t count = 0;
    // Colons after an address field's name: each may open a group, which the
    // parser walks one level deeper by recursion.
    std::size_t address_colons = 0;
    bool in_address_field = false;
    // Words of address fields, display names and dotted parts: the parser
    // makes a token of each. A named recipient has a few, whose addresses'
    // marks count already, so they weigh a quarter: a mailing to thousands
    // passes, a From of millions of words does not.
    std::size_t address_words = 0;
    constexpr std::size_t kAddressWordsPerItem = 4;
    Boundaries boundaries;
    // Header blocks open at the top, after a boundary line, and at the body
    // of a part whose Content-Type names an embedded message (or any part's,
    // once a digest is declared: its parts are messages without saying so);
    // each field, and each comma and at sign in one (an address list),
    // counts.
    bool in_header = true;
    bool names_message = false;
    bool digest = false;
    bool part_header = false;
    std::string content_type;  // the Content-Type field being read, folded lines joined
    bool in_content_type = false;
    // The boundaries of the multiparts open, innermost last: a separator of
    // one closes what was opened inside it, its closing line it as well.
    // A multipart whose boundary is not read (encoded, or with a comment)
    // is counted at the level it opened in, and closes with that level: a
    // separator or closing line of a boundary around it; inside another
    // such multipart the depth errs high. unread[k]: those opened inside
    // the first k read multiparts (unread[0] before any).
    std::vector<std::string> open_boundaries;
    std::vector<std::size_t> unread{0};
    std::size_t unread_open = 0;
    const auto depth = [&] { return open_boundaries.size() + unread_open; };
    // Keeps the first `levels` read multiparts, and those unread inside them.
    const auto keep_levels = [&](std::size_t levels) {
        open_boundaries.resize(levels);
        for (std::size_t k = levels + 1; k < unread.size(); ++k) unread_open -= unread[k];
        unread.resize(levels + 1);
    };
    const auto end_field = [&] {
        if (!in_content_type) return;
        auto declared = boundaries.declare(content_type);
        const std::string media = media_type(content_type);
        if (media.starts_with("multipart")) {
            if (declared) {
                open_boundaries.push_back(std::move(*declared));
                unread.push_back(0);
            } else {
                ++unread.back();
                ++unread_open;
            }
        }
        names_message = names_message || media.starts_with("message");
        digest = digest || media == "multipart/digest";
        content_type.clear();
        in_content_type = false;
    };
    for (std::size_t from = 0; from < raw.size();) {
        const std::size_t newline = std::min(raw.find('\n', from), raw.size());
        const std::string_view line = without_cr(raw.substr(from, newline - from));
        from = newline + 1;
        if (line.starts_with("--") && boundaries.matches(line)) {
            end_field();
            const std::string_view text = line.substr(0, line.find_last_not_of(" \t") + 1).substr(2);
            for (std::size_t i = open_boundaries.size(); i-- > 0;) {
                const std::string& b = open_boundaries[i];
                if (text == b) {
                    // A separator: what was opened inside this part ends.
                    keep_levels(i + 1);
                    unread_open -= unread.back();
                    unread.back() = 0;
                    break;
                }
                if (text.size() == b.size() + 2 && text.starts_with(b) && text.ends_with("--")) {
                    keep_levels(i);
                    break;
                }
            }
            ++count;
            in_header = true;
            names_message = false;
            part_header = true;
        } else if (in_header) {
            // Only an empty line ends a header block: one of blanks after a
            // field is a fold to the parser, and its next line joins the field.
            if (line.empty()) {
                end_field();
                in_header = names_message || (digest && part_header);
                names_message = false;
                part_header = false;
            } else {
                std::string_view value = line;
                if (!is_continuation(line)) {
                    end_field();
                    ++count;
                    in_content_type = core::ascii_lower(line.substr(0, 13)).starts_with("content-type");
                    in_address_field = is_address_field(line);
                    address_colons = 0;
                    value = line.substr(std::min(line.find(':') + 1, line.size()));
                }
                if (in_content_type) content_type.append(line);
                // Every address, group and angle address the parser would make
                // counts: ",", "@", ";", "<" and ">" (the lenient parser ends a
                // mailbox at a stray ">": "a>a>" is two).
                // And every word: the parser makes an object of each word of
                // a Date, Subject or Content-* field, one per run of blanks.
                if (in_address_field)
                    address_words += blank_runs(line) + static_cast<std::size_t>(std::ranges::count(line, '.'));
                else
                    count += blank_runs(line);
                count += static_cast<std::size_t>(std::ranges::count(line, ',')) +
                         static_cast<std::size_t>(std::ranges::count(line, '@')) +
                         static_cast<std::size_t>(std::ranges::count(line, ';')) +
                         static_cast<std::size_t>(std::ranges::count(line, '<')) +
                         static_cast<std::size_t>(std::ranges::count(line, '>'));
                if (in_address_field) {
                    address_colons += static_cast<std::size_t>(std::ranges::count(value, ':'));
                    if (address_colons > kMaxAddressGroupDepth) return false;
                }
            }
        }
        if (count + address_words / kAddressWordsPerItem > limit || depth() > kMaxMultipartDepth) return false;
    }
    end_field();
    return depth() <= kMaxMultipartDepth;
}

}  // namespace kelm::pipeline::imap_source
