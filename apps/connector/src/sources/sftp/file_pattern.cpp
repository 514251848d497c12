#include "sources/sftp/file_pattern.hpp"

#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::sources::sftp {

bool FileMatcher::matches(std::string_view file_name) const {
    // A server may write names in a legacy code page; the matcher reads
    // UTF-8, where such a byte is no character at all, and even "*" would
    // never take the file. Each ill-formed part counts as one character.
    if (!core::is_valid_utf8(file_name)) {
        const std::string shown = core::utf8_lossy(file_name);
        return re2::RE2::FullMatch(re2::StringPiece(shown.data(), shown.size()), *re_);
    }
    return re2::RE2::FullMatch(re2::StringPiece(file_name.data(), file_name.size()), *re_);
}

Result<FileMatcher> compile_file_pattern(std::string_view pattern) {
    std::string expression;
    std::size_t literal_from = 0;
    auto flush_literal = [&](std::size_t to) {
        const std::string_view literal = pattern.substr(literal_from, to - literal_from);
        expression += re2::RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '*' && pattern[i] != '?') continue;
        flush_literal(i);
        expression += pattern[i] == '*' ? ".*" : ".";
        literal_from = i + 1;
    }
    flush_literal(pattern.size());

    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_dot_nl(true);  // a name may hold any character
    auto re = std::make_shared<const re2::RE2>(expression, options);
    if (!re->ok()) return fail(fmt::format("pattern '{}': {}", pattern, re->error()));
    return FileMatcher(std::move(re));
}

}  // namespace kelm::sources::sftp
