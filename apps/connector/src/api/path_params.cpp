/*
 * Cuts route templates at their slashes and works segment by segment: one pass joins the pieces
 * back with generated names, the other collects the names found between braces. Naming has to run
 * before listing, because a bare "{}" that reaches the listing step passes its length test and
 * yields a parameter with an empty name.
 */
#include "api/path_params.hpp"

namespace kelm::api {
namespace {

// Empty pieces are kept, so "/a/" gives "", "a", "" and joining them with '/' restores the input
// exactly. The views borrow from `path`.
std::vector<std::string_view> split_at_slash(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

}  // namespace

std::string name_anonymous_params(std::string_view path_template) {
    std::string out;
    unsigned counter = 0;
    bool first = true;
    for (const std::string_view segment : split_at_slash(path_template)) {
        if (!first) out += '/';
        first = false;
        if (segment == "{}")
            out += "{param" + std::to_string(++counter) + "}";
        else
            out += segment;
    }
    return out;
}

std::vector<nlohmann::json> path_parameters(std::string_view path) {
    std::vector<nlohmann::json> out;
    for (const std::string_view segment : split_at_slash(path)) {
        if (segment.size() < 2 || segment.front() != '{' || segment.back() != '}') continue;
        out.push_back(nlohmann::json{{"in", "path"},
                                     {"name", std::string(segment.substr(1, segment.size() - 2))},
                                     {"required", true},
                                     {"schema", {{"type", "string"}}}});
    }
    return out;
}

}  // namespace kelm::api
