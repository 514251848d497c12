/*
 * Collects labelled protocol exchanges in a log shared under a mutex and turns a finished capture
 * into JSON text. While the log is switched off, its calls return before locking and keep nothing.
 */
#include "focas/capture.hpp"

#include <utility>

#include "focas/json_text.hpp"

namespace kelm::focas {

// Two lowercase digits per byte with single spaces between: 0x0a, 0xff becomes "0a ff", and no
// bytes give an empty string.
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

std::string FocasCapture::serialize() const {
    OrderedJson doc = OrderedJson::object();
    doc["format"] = format;
    OrderedJson meta_json = OrderedJson::object();
    for (const auto& [key, value] : meta) meta_json[key] = value;
    doc["meta"] = std::move(meta_json);
    OrderedJson list = OrderedJson::array();
    for (const auto& e : exchanges) {
        OrderedJson item = OrderedJson::object();
        item["label"] = e.label;
        item["request"] = e.request;
        // An absent response or error is written as null, so both keys are present in every
        // exchange.
        item["response"] = e.response ? OrderedJson(*e.response) : OrderedJson(nullptr);
        item["error"] = e.error ? OrderedJson(*e.error) : OrderedJson(nullptr);
        item["elapsed_ms"] = e.elapsed_ms;
        list.push_back(std::move(item));
    }
    doc["exchanges"] = std::move(list);
    return write_json_pretty(doc);
}

void CaptureLog::set_label(std::string label) {
    if (!on_) return;
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
}

void CaptureLog::record(CaptureExchange exchange) {
    if (!on_) return;
    std::lock_guard lock(mutex_);
    // Replaces whatever label the caller filled in with the one last set.
    exchange.label = label_;
    exchanges_.push_back(std::move(exchange));
}

std::vector<CaptureExchange> CaptureLog::take() {
    if (!on_) return {};
    std::lock_guard lock(mutex_);
    // Leaves an empty list behind, so each exchange is handed out once; the label stays for later
    // records.
    return std::exchange(exchanges_, {});
}

}  // namespace kelm::focas
