// Byte-level text helpers of the PostgreSQL connection-string readers.
#include "sql/postgres/pg_text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::postgres::detail {

std::string percent_decode_bytes(std::string_view raw) {
    return core::percent_decode(raw);
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto [need, good] = core::utf8_sequence_at(bytes, i);
        if (need != 0 && good == need) {
            i += need;
            continue;
        }
        // With i = 2, good = 2 and four bytes in all, the input ends inside a sequence that more
        // bytes might have finished, so it is called incomplete and not invalid.
        if (good > 0 && i + good == bytes.size()) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        }
        // A sequence with no good byte at all is still reported as one byte long.
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good == 0 ? 1 : good, i);
    }
    return std::nullopt;
}

}  // namespace kelm::postgres::detail
