// The wire-level record a client session can keep of its exchanges, filed
// under the caller's current step label.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "focas/codec.hpp"
#include "focas/json_text.hpp"

namespace kelm::focas {

struct CaptureExchange {
    std::string label;
    std::string request;
    std::optional<std::string> response;
    std::optional<std::string> error;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const CaptureExchange&, const CaptureExchange&) = default;
};

// The document a capture is written as.
struct FocasCapture {
    std::string format = "focas-capture/1";
    // Texts, and the port as a number.
    std::map<std::string, OrderedJson> meta;
    std::vector<CaptureExchange> exchanges;

    std::string serialize() const;
};

// Two lower-case hex digits per byte, separated by one blank.
std::string hex_bytes(ByteView bytes);

class CaptureLog {
public:
    explicit CaptureLog(bool on) : on_(on) {}

    void set_label(std::string label);
    void record(CaptureExchange exchange);  // label filled in here
    std::vector<CaptureExchange> take();
    bool on() const { return on_; }

private:
    const bool on_;
    std::mutex mutex_;
    std::string label_;
    std::vector<CaptureExchange> exchanges_;
};

}  // namespace kelm::focas
