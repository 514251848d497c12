#include "mock/mock_call.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::mock {

namespace {

bool is_credential_header(std::string_view name) {
    static constexpr std::array<std::string_view, 4> credentials = {"authorization", "cookie", "proxy-authorization",
                                                                    "x-kelm-csrf"};
    return std::ranges::find(credentials, name) != credentials.end();
}

void add_value(std::vector<std::string>& out, std::string_view value) {
    value = core::trim_unicode(value);
    // As short as the registry's shortest secret: shorter would mask too
    // much ordinary text.
    if (value.size() < secrets::SecretRegistry::kMinValueBytes) return;
    for (auto& form : secrets::shown_forms(value)) out.push_back(std::move(form));
}

}  // namespace

std::map<std::string, std::string> recorded_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                                                    const std::vector<std::string>& masks) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers)
        if (!is_credential_header(name)) out[name] = call_record_text(value, masks);
    return out;
}

std::vector<std::string> credential_values(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) {
        if (!is_credential_header(name)) continue;
        add_value(out, value);
        const std::string_view text = value;
        if (name == "cookie") {
            for (std::size_t at = 0; at <= text.size();) {
                const std::size_t end = std::min(text.find(';', at), text.size());
                const std::string_view pair = text.substr(at, end - at);
                if (const auto eq = pair.find('='); eq != std::string_view::npos) add_value(out, pair.substr(eq + 1));
                at = end + 1;
            }
        } else if (const auto space = text.find(' '); space != std::string_view::npos) {
            add_value(out, text.substr(space + 1));
        }
    }
    // Longest first, so a value that contains another is masked whole.
    std::ranges::sort(out, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

std::string call_record_text(std::string_view text, const std::vector<std::string>& credentials) {
    std::string echoed(text);
    // Each value's matches are masked in one pass into a new text: replaced
    // in place, every match moved the whole rest of the text, and a body of
    // a short cookie value repeated cost its length squared.
    for (const auto& value : credentials) {
        if (value.empty() || echoed.find(value) == std::string::npos) continue;
        std::string masked;
        masked.reserve(echoed.size());
        std::size_t from = 0;
        for (std::size_t at = echoed.find(value); at != std::string::npos; at = echoed.find(value, from)) {
            masked.append(echoed, from, at - from).append(secrets::kMaskWord);
            from = at + value.size();
        }
        masked.append(echoed, from, std::string::npos);
        echoed = std::move(masked);
    }
    auto masked = secrets::redact_secret_values(std::move(echoed));
    if (masked.size() <= mock_call_text_limit) return masked;
    std::string out(core::cut_at_char_boundary(masked, mock_call_text_limit));
    out += "\u2026 [" + std::to_string(masked.size()) + " bytes total]";
    return out;
}

}  // namespace kelm::mock
