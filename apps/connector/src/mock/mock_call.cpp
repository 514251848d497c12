#include "mock/mock_call.hpp"

#include <array>

#include "core/text.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::mock {

std::map<std::string, std::string> recorded_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    static constexpr std::array<std::string_view, 4> left_out = {"authorization", "cookie", "proxy-authorization",
                                                                 "x-kelm-csrf"};
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        bool credential = false;
        for (auto n : left_out) credential = credential || name == n;
        if (!credential) out[name] = secrets::redact_secret_values(value);
    }
    return out;
}

std::string call_record_text(std::string_view text) {
    auto masked = secrets::redact_secret_values(std::string(text));
    if (masked.size() <= mock_call_text_limit) return masked;
    std::string out(core::cut_at_char_boundary(masked, mock_call_text_limit));
    out += "\u2026 [" + std::to_string(masked.size()) + " bytes total]";
    return out;
}

}  // namespace kelm::mock
