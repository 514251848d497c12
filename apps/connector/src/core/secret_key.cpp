// Secret-name recognition.
#include "core/secret_key.hpp"

#include <string>

#include "core/text.hpp"

namespace kelm::core {

bool is_secret_key(std::string_view name) {
    static constexpr std::string_view kMarkers[] = {"secret",        "password", "passwd", "token", "credential",
                                                    "authorization", "private",  "cookie", "apikey"};
    const std::string lowered = ascii_lower(name);
    // The view points into lowered, which has to stay alive until the last comparison.
    const std::string_view n = lowered;
    for (std::string_view marker : kMarkers) {
        if (n.find(marker) != std::string_view::npos) return true;
    }
    // The underscore is required, so "api_key" matches while "monkey" and "api-key" don't; a bare
    // "key" needs its own test.
    return n == "key" || n.ends_with("_key");
}

}  // namespace kelm::core
