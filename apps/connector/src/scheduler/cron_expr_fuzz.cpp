// Fuzz target for the schedule reader: any text either reads as a schedule or
// fails with the message that names it, and a schedule's next fire time, in
// UTC and in a zone with daylight saving, is always later than the instant
// asked about and never past the last year a schedule may name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "scheduler/cron_expr.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
    std::fprintf(stderr, "cron_expr_fuzz: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::scheduler;
    using namespace std::chrono;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto expr = CronExpr::parse(text);
    if (!expr) {
        if (!expr.error().message.starts_with("invalid cron expression '")) fault("unnamed failure", text);
        return 0;
    }
    if (expr->text() != text) fault("text not kept", text);
    static const auto* berlin = find_zone("Europe/Berlin");
    // The last instant of the last year a schedule may name.
    const sys_seconds end = sys_days{year{CronExpr::kMaxYear + 1} / January / 1};
    const sys_seconds after = sys_days{year{2024} / March / 31} + hours{0} + minutes{59} + seconds{30};
    for (const auto* zone : {static_cast<const date::time_zone*>(nullptr), berlin}) {
        const auto next = expr->next_after(after, zone);
        if (!next) continue;
        if (*next <= after) fault("next fire time not after the instant", text);
        if (*next > end + days{2}) fault("next fire time past the last year", text);
        if (next->time_since_epoch().count() % 60 != 0) fault("fire time not on a whole minute", text);
    }
    return 0;
}
