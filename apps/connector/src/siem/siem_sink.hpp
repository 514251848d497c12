// The one operation of a SIEM destination and what the worker learns from
// a failed delivery. A sink belongs to its worker alone and treats a batch
// as one unit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "siem/siem_event.hpp"

namespace kelm::siem {

struct SiemSendError {
    enum class Kind : std::uint8_t { retryable, permanent };
    Kind kind = Kind::retryable;
    std::string text;
    static SiemSendError retryable(std::string t) { return {Kind::retryable, std::move(t)}; }
    static SiemSendError permanent(std::string t) { return {Kind::permanent, std::move(t)}; }
};

class SiemSink {
public:
    virtual ~SiemSink() = default;
    // Blocking; none when the whole batch was delivered.
    virtual std::optional<SiemSendError> send(std::span<const SiemEventPtr> batch) = 0;
};

}  // namespace kelm::siem
