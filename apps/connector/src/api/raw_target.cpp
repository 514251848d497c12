/*
 * Splits a request target into views over the caller's text, copying nothing. The byte and
 * fragment checks cover the whole target before any splitting; a target that does not begin with
 * '/' must then show a scheme and an authority, and what follows the authority goes through the
 * same split at '?' as a plain path.
 */
#include "api/raw_target.hpp"

#include "core/text.hpp"

namespace kelm::api {

Result<RawTarget> read_raw_target(std::string_view target) {
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return fail("the request target holds a byte outside visible ASCII");
    }
    if (target.find('#') != std::string_view::npos) return fail("the request target holds a fragment");

    RawTarget out;
    std::string_view rest = target;
    if (!rest.starts_with('/')) {
        const std::size_t scheme_end = rest.find("://");
        if (scheme_end == std::string_view::npos)
            return fail("the request target is neither a path nor an absolute URL");
        const std::string_view scheme = rest.substr(0, scheme_end);
        if (!core::eq_ignore_ascii_case(scheme, "http") && !core::eq_ignore_ascii_case(scheme, "https"))
            return fail("the request target's scheme is not http or https");
        rest.remove_prefix(scheme_end + 3);
        const std::size_t authority_end = rest.find_first_of("/?");
        const std::string_view authority = rest.substr(0, authority_end);
        if (authority.empty() || authority.find('@') != std::string_view::npos)
            return fail("the request target's authority is empty or carries user information");
        out.authority = authority;
        rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
        // "http://host" and "http://host?q" name the root path.
        if (rest.empty() || rest.front() == '?') {
            out.path = "/";
            if (!rest.empty()) out.query = rest.substr(1);
            return out;
        }
    }
    const std::size_t question = rest.find('?');
    // Only the first '?' divides: "/a?b?c" gives the path "/a" and the query "b?c".
    out.path = rest.substr(0, question);
    if (question != std::string_view::npos) out.query = rest.substr(question + 1);
    return out;
}

}  // namespace kelm::api
