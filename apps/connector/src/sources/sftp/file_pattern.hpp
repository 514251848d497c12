// Which file names of a watched folder an SFTP source takes: its `pattern`,
// where '*' stands for any run of characters and '?' for one, matched
// against the whole name, letter case significant.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace re2 {
class RE2;
}

namespace kelm::sources::sftp {

class FileMatcher {
public:
    explicit FileMatcher(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
    bool matches(std::string_view file_name) const;

private:
    std::shared_ptr<const re2::RE2> re_;
};

// Fails with "pattern '<pattern>': <reason>" when the pattern cannot be
// compiled (it is not valid UTF-8). The empty pattern matches no file.
Result<FileMatcher> compile_file_pattern(std::string_view pattern);

}  // namespace kelm::sources::sftp
