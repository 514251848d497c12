// URL credential redaction.
#include "privacy/url_redaction.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/secret_key.hpp"
#include "core/text.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::privacy {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_unreserved(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(sep, from);
        pieces.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return pieces;
        from = at + 1;
    }
}

std::string join(const std::vector<std::string>& pieces, char sep) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += sep;
        out += pieces[i];
    }
    return out;
}

// The segment after one of these carries a token.
bool is_marker_segment(std::string_view segment) {
    for (std::string_view marker : {"hook", "hooks", "token", "receive", "webhook"}) {
        if (core::eq_ignore_ascii_case(segment, marker)) return true;
    }
    return false;
}

// An identifier or token: long, URL-safe, with both letters and digits.
bool looks_like_token(std::string_view s) {
    bool letter = false;
    bool digit = false;
    for (char c : s) {
        if (!is_unreserved(c)) return false;
        letter = letter || is_ascii_letter(c);
        digit = digit || is_ascii_digit(c);
    }
    return s.size() >= 16 && letter && digit;
}

bool is_long_alphanumeric(std::string_view s) {
    if (s.size() < 32) return false;
    for (char c : s) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
    }
    return true;
}

void mask_segments(std::vector<std::string>& segments, bool mask_last_segment) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string& segment = segments[i];
        if (segment.empty() || segment == secrets::kMaskWord) continue;
        if ((i > 0 && is_marker_segment(segments[i - 1])) || looks_like_token(segment) ||
            is_long_alphanumeric(segment) || (mask_last_segment && i + 1 == segments.size())) {
            segment = secrets::kMaskWord;
        }
    }
}

std::string redact_path(std::string_view path, bool mask_last_segment) {
    auto segments = split(path, '/');
    mask_segments(segments, mask_last_segment);
    return join(segments, '/');
}

// A pair with "=" and a secret-looking name keeps only its name, the name
// read as written or percent-decoded (a client such as PostgreSQL's decodes
// "pass%77ord" to the password).
bool mask_pair(std::string& pair) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) return false;
    const std::string_view name = std::string_view(pair).substr(0, eq);
    if (!core::is_secret_key(name) && !core::is_secret_key(core::percent_decode(name))) return false;
    pair.resize(eq + 1);
    pair += secrets::kMaskWord;
    return true;
}

std::string redact_query(std::string_view query) {
    auto pairs = split(query, '&');
    for (auto& pair : pairs) mask_pair(pair);
    return join(pairs, '&');
}

// Fragments carry credentials in query form (OAuth "#access_token=...") or
// in path form (client-side routes such as "#/hooks/<token>").
std::string redact_fragment(std::string_view fragment) {
    auto pieces = split(fragment, '&');
    for (auto& piece : pieces) {
        if (!mask_pair(piece)) piece = redact_path(piece, false);
    }
    return join(pieces, '&');
}

}  // namespace

namespace {

// A list of servers ("nats://a:4222,nats://b:4222"): every entry an address
// of its own, with a scheme or, beside ones that have it, a bare
// "[user@]host:port" (the NATS client takes both). A comma inside one
// address (a query's "ids=1,2") is not a list, and a piece holding an at
// sign goes with every piece back to the last with a scheme: the commas
// may lie inside a password ("user:p,a,ss@host"), and masking those pieces
// as one hides what either reading would take for user information.
std::optional<std::vector<std::string>> address_list(std::string_view url) {
    if (url.find(',') == std::string_view::npos) return std::nullopt;
    std::vector<std::string> entries;
    std::optional<std::size_t> last_schemed;
    bool bare = false;
    bool queried = false;
    for (auto& piece : split(url, ',')) {
        const bool schemed = piece.find("://") != std::string::npos;
        if (!schemed && piece.find('@') != std::string::npos && !entries.empty()) {
            const std::size_t into = last_schemed.value_or(entries.size() - 1);
            for (std::size_t i = into + 1; i < entries.size(); ++i) entries[into] += ',' + entries[i];
            entries.resize(into + 1);
            entries.back() += ',';
            entries.back() += piece;
            continue;
        }
        if (schemed) last_schemed = entries.size();
        if (!schemed && piece.find_first_of("/?#=&") != std::string::npos) return std::nullopt;
        bare = bare || !schemed;
        entries.push_back(std::move(piece));
    }
    for (const auto& entry : entries)
        if (entry.find("://") != std::string::npos) queried = queried || entry.find_first_of("?#") != std::string::npos;
    const bool schemed = std::ranges::any_of(entries, [](const std::string& e) { return e.find("://") != e.npos; });
    if (!schemed || entries.size() < 2 || (bare && queried)) return std::nullopt;
    return entries;
}

// The PostgreSQL reader ends the user information at the first "@" of the
// whole text, so a password holding "/", "?" or "#" unencoded still counts.
bool user_info_runs_to_first_at(std::string_view scheme) {
    return scheme == "postgres" || scheme == "postgresql";
}

// The NATS client takes everything up to the last "@" for user information
// (it decodes no escapes), so there a password holding "/", "?", "#" or "@"
// unencoded still counts; so does a bare server-list entry. A list read as
// one address masks up to its last "@" too: a comma may sit in the password.
bool user_info_runs_to_last_at(std::string_view scheme) {
    return scheme == "nats" || scheme == "tls" || scheme == "bare";
}

// One URL, its user information, path, query and fragment.
std::string redact_one(std::string_view url, bool mask_last_segment) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t authority_begin = scheme_end + 3;
    std::size_t authority_end = std::min(url.find_first_of("/?#", authority_begin), url.size());
    std::size_t user_end = url.substr(0, authority_end).rfind('@');
    if (user_end != std::string_view::npos && user_end < authority_begin) user_end = std::string_view::npos;
    if (user_info_runs_to_first_at(url.substr(0, scheme_end))) {
        if (const std::size_t first = url.find('@', authority_begin); first > authority_end && first != url.npos) {
            user_end = first;
            authority_end = std::min(url.find_first_of("/?#", first), url.size());
        }
    } else if (user_info_runs_to_last_at(url.substr(0, scheme_end))) {
        if (const std::size_t last = url.rfind('@');
            last != url.npos && last >= authority_begin && (user_end == url.npos || last > user_end)) {
            user_end = last;
            authority_end = std::min(url.find_first_of("/?#", last), url.size());
        }
    }
    std::string_view remainder = url.substr(authority_end);

    std::string out(url.substr(0, authority_begin));
    if (user_end != std::string_view::npos) {
        out += secrets::kMaskWord;
        out += url.substr(user_end, authority_end - user_end);
    } else {
        out += url.substr(authority_begin, authority_end - authority_begin);
    }

    // The PostgreSQL reader knows no fragment: a query value runs to the
    // next "&", a "#" in a password included.
    std::string_view fragment;
    const std::size_t hash =
        user_info_runs_to_first_at(url.substr(0, scheme_end)) ? std::string_view::npos : remainder.find('#');
    if (hash != std::string_view::npos) {
        fragment = remainder.substr(hash + 1);
        remainder = remainder.substr(0, hash);
    }
    const std::size_t question = remainder.find('?');
    out += redact_path(remainder.substr(0, question), mask_last_segment);
    if (question != std::string_view::npos) {
        out += '?';
        out += redact_query(remainder.substr(question + 1));
    }
    if (hash != std::string_view::npos) {
        out += '#';
        out += redact_fragment(fragment);
    }
    return out;
}

// A list the reading above refused or merged is masked as one address,
// which reaches only the first one's user information: every comma piece
// that still shows some ("scheme://user@host", or a bare "user@host")
// has it masked too. As in that reading, a bare piece holding "@" may end
// a password cut by commas: the pieces back to the last address with a
// scheme (or the first bare one after an address with a path or query)
// are masked with it.
std::string mask_user_info_of_pieces(std::string_view text) {
    struct Piece {
        std::string_view text;
        bool schemed = false;
        std::size_t info_begin = 0;               // after "://", or after the leading blanks
        std::size_t at = std::string_view::npos;  // the "@" ending its user information
        bool open = false;                        // no path, query, fragment or "@": a password may run on
    };
    std::vector<Piece> pieces;
    for (std::size_t begin = 0;;) {
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        Piece p{text.substr(begin, comma - begin)};
        const std::size_t scheme_end = p.text.find("://");
        p.schemed = scheme_end != std::string_view::npos;
        p.info_begin = p.schemed ? scheme_end + 3 : std::min(p.text.find_first_not_of(" \t"), p.text.size());
        const std::size_t authority_end = std::min(p.text.find_first_of("/?#", p.info_begin), p.text.size());
        const std::size_t at = p.text.substr(0, authority_end).rfind('@');
        if (at != std::string_view::npos && at >= p.info_begin &&
            p.text.substr(p.info_begin, at - p.info_begin) != secrets::kMaskWord)
            p.at = at;
        p.open = authority_end == p.text.size() && p.text.find('@', p.info_begin) == std::string_view::npos;
        pieces.push_back(p);
        if (comma == text.size()) break;
        begin = comma + 1;
    }
    std::vector<std::string> out(pieces.size());
    std::vector<bool> merged(pieces.size(), false);
    for (std::size_t i = 0; i < pieces.size(); ++i) out[i] = std::string(pieces[i].text);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        if (p.at == std::string_view::npos) continue;
        std::size_t start = i;
        if (!p.schemed) {
            while (start > 0 && !pieces[start - 1].schemed && pieces[start - 1].open) --start;
            if (start > 0 && pieces[start - 1].schemed && pieces[start - 1].open) --start;
        }
        const Piece& first = pieces[start];
        out[start] = std::string(first.text.substr(0, first.info_begin)) + std::string(secrets::kMaskWord) +
                     std::string(p.text.substr(p.at));
        for (std::size_t k = start + 1; k <= i; ++k) merged[k] = true;
    }
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (merged[i]) continue;
        if (i > 0) joined += ',';
        joined += out[i];
    }
    return joined;
}

}  // namespace

std::string redact_url(std::string_view url, bool mask_last_segment) {
    const auto entries = address_list(url);
    if (!entries) {
        std::string whole = redact_one(url, mask_last_segment);
        return url.find(',') == std::string_view::npos ? whole : mask_user_info_of_pieces(whole);
    }
    std::string out;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const std::string_view entry = (*entries)[i];
        if (i > 0) out += ',';
        const std::size_t lead = std::min(entry.find_first_not_of(' '), entry.size());
        out += entry.substr(0, lead);
        const std::string_view address = entry.substr(lead);
        if (address.find("://") != std::string_view::npos) {
            out += redact_one(address, mask_last_segment);
        } else {
            constexpr std::string_view kBare = "bare://";
            out += redact_one(std::string(kBare) + std::string(address), mask_last_segment).substr(kBare.size());
        }
    }
    return mask_user_info_of_pieces(out);
}

}  // namespace kelm::privacy
