// Event ids and the JSON form of an event.
#include "siem/siem_event.hpp"

#include <atomic>

#include <fmt/format.h>

namespace kelm::siem {
namespace {

// Ids only need distinct numbers, which the atomic increment gives even with relaxed ordering.
std::atomic<std::uint64_t> g_event_counter{0};

// Taken at the first event, so ids of one process share it and a restarted
// process gets another.
const std::string& id_prefix() {
    // A function-local static is initialised once, even when several threads create their first
    // event together.
    static const std::string prefix = fmt::format("{:x}", core::Instant::now().unix_millis());
    return prefix;
}

}  // namespace

std::string_view stream_word(SiemStream stream) {
    switch (stream) {
        case SiemStream::audit: return "audit";
        case SiemStream::alerts: return "alerts";
        case SiemStream::logs: return "logs";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "logs";
}

std::string_view stream_msgid(SiemStream stream) {
    switch (stream) {
        case SiemStream::audit: return "audit";
        case SiemStream::alerts: return "alert";
        case SiemStream::logs: return "log";
    }
    return "log";
}

std::string_view severity_word(std::uint8_t severity) {
    static constexpr std::string_view kWords[] = {"emerg",   "alert",  "crit", "err",
                                                  "warning", "notice", "info", "debug"};
    // The bound keeps the index inside the eight words: severity 200 reads entry 7.
    return severity < 7 ? kWords[severity] : kWords[7];
}

SiemEvent SiemEvent::create(SiemStream stream, std::uint8_t severity, std::string message, nlohmann::json data) {
    SiemEvent e;
    e.time = core::Instant::now();
    const std::string& prefix = id_prefix();
    // With a prefix taken at 1700000000000 ms, the eleventh event gets the id 18bcfe56800-a.
    e.id = fmt::format("{}-{:x}", prefix, g_event_counter.fetch_add(1, std::memory_order_relaxed));
    e.message = std::move(message);
    // Anything but an object, null included, is replaced by an empty object, so `data` keeps its
    // promised shape.
    e.data = data.is_object() ? std::move(data) : nlohmann::json::object();
    e.stream = stream;
    e.severity = severity;
    return e;
}

nlohmann::json SiemEvent::to_json(std::string_view host) const {
    // The JSON library's default object sorts its keys, so the output order does not depend on
    // this list. `severity_code` keeps the raw number even where the word is capped at debug.
    return nlohmann::json{
        {"@timestamp", core::format_rfc3339_millis(time)},
        {"data", data},
        {"host", host},
        {"id", id},
        {"message", message},
        {"service", "kelm-loom"},
        {"severity", severity_word(severity)},
        {"severity_code", severity},
        {"stream", stream_word(stream)},
    };
}

std::string json_text(const nlohmann::json& value) {
    // An indent of -1 puts everything on one line, and the replace handler is needed because the
    // default one throws on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelm::siem
