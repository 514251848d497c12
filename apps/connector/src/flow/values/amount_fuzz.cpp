// Fuzz target for the amount and business-day readers: any text either reads
// or is refused without fault; an amount read writes back to a text that
// reads as the same amount, and a business day is a YYYY-MM-DD text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flow/values/amount.hpp"
#include "flow/values/business_days.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "amount_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::pipeline::values;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto micro = amount_to_micro(nlohmann::json(text))) {
        const std::string written = micro_to_text(*micro);
        if (amount_to_micro(nlohmann::json(written)) != micro) fault("written amount reads differently", written);
    }
    if (const auto day = day_in_zone(text, nullptr)) {
        const std::string_view d = *day;
        const bool dated = d.size() >= 10 && d[d.size() - 3] == '-' && d[d.size() - 6] == '-';
        if (!dated) fault("business day is not a date", d);
    } else if (!day.error().message.ends_with("' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp")) {
        fault("unexpected message", day.error().message);
    }
    return 0;
}
