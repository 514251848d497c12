#include "focas/capture.hpp"

#include <utility>

namespace kelm::focas {

std::string hex_bytes(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

void CaptureLog::set_label(std::string label) {
    if (!on_) return;
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
}

void CaptureLog::record(CaptureExchange exchange) {
    if (!on_) return;
    std::lock_guard lock(mutex_);
    exchange.label = label_;
    exchanges_.push_back(std::move(exchange));
}

std::vector<CaptureExchange> CaptureLog::take() {
    if (!on_) return {};
    std::lock_guard lock(mutex_);
    return std::exchange(exchanges_, {});
}

}  // namespace kelm::focas
