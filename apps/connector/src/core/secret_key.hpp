// Recognises setting, query and header names that hold secrets, so their
// values are masked before they reach logs, replies or exported documents.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::core {

namespace secret_key_detail {

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `marker` is lower case; `name` is compared in ASCII lower case.
constexpr bool contains_lowered(std::string_view name, std::string_view marker) {
    if (marker.size() > name.size()) return false;
    for (std::size_t at = 0; at + marker.size() <= name.size(); ++at) {
        std::size_t i = 0;
        while (i < marker.size() && lower(name[at + i]) == marker[i]) ++i;
        if (i == marker.size()) return true;
    }
    return false;
}

constexpr bool ends_with_lowered(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && contains_lowered(name.substr(name.size() - suffix.size()), suffix);
}

}  // namespace secret_key_detail

// True when the name, lowered in ASCII, contains "secret", "password",
// "passwd", "token", "credential", "authorization", "private", "cookie" or
// "apikey", or is "key", or ends with "_key". Constant-evaluable, so that
// record declarations, which decide it for each key, stay constant data
// instead of start-up code in every file that includes them.
constexpr bool is_secret_key(std::string_view name) {
    constexpr std::string_view kMarkers[] = {"secret",        "password", "passwd", "token", "credential",
                                             "authorization", "private",  "cookie", "apikey"};
    for (std::string_view marker : kMarkers) {
        if (secret_key_detail::contains_lowered(name, marker)) return true;
    }
    return (name.size() == 3 && secret_key_detail::ends_with_lowered(name, "key")) ||
           secret_key_detail::ends_with_lowered(name, "_key");
}

}  // namespace kelm::core
