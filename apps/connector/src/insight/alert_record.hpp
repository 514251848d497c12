// What alert delivery shares: the outcome of one channel delivery and the
// one-line form of a text (an e-mail subject).
#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kelm::insight {

struct ChannelResult {
    std::string detail;        // what happened, or the error
    std::string_view channel;  // "webhook", "telegram", "email", "teams" or "whatsapp"
    bool ok = false;
    bool operator==(const ChannelResult&) const = default;
};

using core::to_single_line;

}  // namespace kelm::insight
