// A stand-in for the vendor FOCAS2 library, for tests only: it exports the
// entry points the library binding looks up, served by our own FOCAS/Ethernet
// client. Build variants leave out an entry point or hang in the connect.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "focas/client.hpp"

namespace {

namespace proto = kelm::focas;

std::mutex handles_mutex;
// Shared ownership lets a call that already looked up its client finish with it even if another
// thread frees the handle meanwhile. The mutex above guards this map and the counter below.
std::map<std::uint16_t, std::shared_ptr<proto::FocasClient>> handles;
std::uint16_t next_handle = 1;

constexpr std::int16_t kOk = 0;
constexpr std::int16_t kFailed = -16;  // socket error, as the stand-in reports every failure
// Returned when the handle is not in the map, either never issued or already freed; no request is
// sent to the control then.
constexpr std::int16_t kBadHandle = -8;

// Holds the lock for the lookup only and returns a copy of the pointer, so the network request
// that follows does not block calls on other handles.
std::shared_ptr<proto::FocasClient> client_of(std::uint16_t h) {
    std::lock_guard lock(handles_mutex);
    const auto it = handles.find(h);
    return it == handles.end() ? nullptr : it->second;
}

// Stores the low byte first whatever the host's byte order, at a byte offset that need not be
// aligned: 0x1234 becomes 34 12.
void put16(void* base, std::size_t at, std::int16_t v) {
    auto* p = static_cast<std::uint8_t*>(base) + at;
    p[0] = static_cast<std::uint8_t>(v & 0xff);
    p[1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
}

// The value is made unsigned before shifting so that negative numbers keep their bit pattern: -2
// is stored as FE FF FF FF.
void put32(void* base, std::size_t at, std::int32_t v) {
    auto* p = static_cast<std::uint8_t*>(base) + at;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
}

// What the library's log process calls left behind, for the tests to read.
std::mutex log_mutex;
// The path from the latest start; the two counters below only grow, so a test sees repeated starts
// and exits. All three are guarded by log_mutex.
std::string log_path;
int log_starts = 0;
int log_exits = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int16_t cnc_startupprocess(std::int16_t, const char* path) {
    std::lock_guard lock(log_mutex);
    // A null path is recorded as an empty one, since a std::string cannot be assigned from a null
    // pointer.
    log_path = path != nullptr ? path : "";
    ++log_starts;
    return kOk;
}

__attribute__((visibility("default"))) std::int16_t cnc_exitprocess() {
    std::lock_guard lock(log_mutex);
    ++log_exits;
    return kOk;
}

// Not a vendor entry point: "<starts> <exits> <path>" of the log process.
__attribute__((visibility("default"))) void kelm_standin_log_state(char* out, std::size_t size) {
    std::lock_guard lock(log_mutex);
    // The output is cut to the given size and still terminated; one start with path "/tmp/log" and
    // no exit reads "1 0 /tmp/log".
    std::snprintf(out, size, "%d %d %s", log_starts, log_exits, log_path.c_str());
}

__attribute__((visibility("default"))) std::int16_t cnc_allclibhndl3(const char* host, std::uint16_t port,
                                                                     std::int32_t timeout_s, std::uint16_t* handle) {
#ifdef KELM_STANDIN_HANG
    // A control the library never gives up on.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
    // Widened to 64 bits before multiplying; a timeout of 3 becomes 3000, passed for both limits
    // of the client.
    const auto bound = static_cast<std::uint64_t>(timeout_s) * 1000;
    // Connects before taking the lock, so a slow or unanswered connect does not hold up calls on
    // handles already open. The handle is written only on success.
    auto opened = proto::FocasClient::open(host, port, bound, bound, false);
    if (!opened) return kFailed;
    std::lock_guard lock(handles_mutex);
    *handle = next_handle++;
    handles[*handle] = std::move(*opened);
    return kOk;
}

// Removes the entry under the lock but closes outside it, so other handles stay usable during the
// close. The handle is gone even when the close fails, and a second free returns kBadHandle.
__attribute__((visibility("default"))) std::int16_t cnc_freelibhndl(std::uint16_t h) {
    std::shared_ptr<proto::FocasClient> client;
    {
        std::lock_guard lock(handles_mutex);
        const auto it = handles.find(h);
        if (it == handles.end()) return kBadHandle;
        client = std::move(it->second);
        handles.erase(it);
    }
    return client->close() ? kOk : kFailed;
}

__attribute__((visibility("default"))) std::int16_t cnc_statinfo(std::uint16_t h, void* record) {
    auto client = client_of(h);
    if (!client) return kBadHandle;
    auto stat = client->read_statinfo();
    if (!stat) return kFailed;
    // The 18 bytes are four leading ones, left zero, and seven 16-bit words.
    std::memset(record, 0, 18);
    // The order here fixes the layout: word i lands at byte 4 + 2 * i, so aut is at 4, run at 6
    // and edit at 16.
    const proto::StateWord* words[] = {&stat->aut,       &stat->run,   &stat->motion, &stat->mstb,
                                       &stat->emergency, &stat->alarm, &stat->edit};
    for (std::size_t i = 0; i < 7; ++i) put16(record, 4 + 2 * i, static_cast<std::int16_t>(words[i]->raw));
    return kOk;
}

__attribute__((visibility("default"))) std::int16_t cnc_rdaxisname(std::uint16_t h, std::int16_t* count, void* names) {
    auto client = client_of(h);
    if (!client) return kBadHandle;
    auto axes = client->read_axis_names();
    if (!axes) return kFailed;
    // On entry the count is the room in the caller's array, with a negative one taken as zero; on
    // return it is the number of names written.
    const auto n = std::min<std::size_t>(axes->size(), static_cast<std::size_t>(std::max<std::int16_t>(*count, 0)));
    auto* out = static_cast<std::uint8_t*>(names);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<std::uint8_t>((*axes)[i].name);
        // Each name takes two bytes, the letter and its suffix, with 0 where the axis has no
        // suffix.
        out[2 * i + 1] = static_cast<std::uint8_t>((*axes)[i].suffix.value_or(0));
    }
    *count = static_cast<std::int16_t>(n);
    return kOk;
}

#ifndef KELM_STANDIN_NO_ABSOLUTE
__attribute__((visibility("default"))) std::int16_t cnc_absolute(std::uint16_t h, std::int16_t, std::int16_t length,
                                                                 void* record) {
    auto client = client_of(h);
    if (!client) return kBadHandle;
    auto values = client->read_positions(proto::PositionKind::Absolute);
    if (!values) return kFailed;
    // The length covers a 4-byte head and 4 bytes per axis, so 20 leaves room for 4 values; a
    // length below 8 leaves none.
    const auto room = static_cast<std::size_t>(std::max(0, (length - 4) / 4));
    // Bounded by the caller's room, the axes the control reported and a fixed 32, whichever is
    // smallest.
    for (std::size_t i = 0; i < std::min(room, values->size()) && i < 32; ++i)
        put32(record, 4 + 4 * i, static_cast<std::int32_t>(std::lround((*values)[i].value_or(0) * 1000)));
    return kOk;
}
#endif

#ifndef KELM_STANDIN_NO_ACTS
__attribute__((visibility("default"))) std::int16_t cnc_acts(std::uint16_t h, void* record) {
    auto client = client_of(h);
    if (!client) return kBadHandle;
    auto speed = client->read_spindle_speed();
    if (!speed) return kFailed;
    // Rounded to a whole number at byte 4; a missing speed is reported as 0.
    put32(record, 4, static_cast<std::int32_t>(std::lround(speed->value_or(0))));
    return kOk;
}
#endif

__attribute__((visibility("default"))) std::int16_t cnc_alarm2(std::uint16_t h, std::int32_t* flags) {
    auto client = client_of(h);
    if (!client) return kBadHandle;
    auto bits = client->read_alarm_bits();
    if (!bits) return kFailed;
    *flags = static_cast<std::int32_t>(*bits);
    return kOk;
}

__attribute__((visibility("default"))) std::int16_t cnc_rdalmmsg(std::uint16_t h, std::int16_t type,
                                                                 std::int16_t* count, void* buffer) {
    auto client = client_of(h);
    if (!client) return kBadHandle;
    auto alarms =
        client->read_alarm_messages(type, static_cast<std::uint16_t>(std::max<std::int16_t>(*count, 1)), 64, true);
    if (!alarms) return kFailed;
    *count = static_cast<std::int16_t>(std::min<std::size_t>(alarms->size(), 1));
    if (!alarms->empty()) {
        const auto& a = alarms->front();
        const auto text = a.text.value_or("");
        // The text is cut at 64 bytes and gets no terminator, so a reader relies on the length at
        // byte 10: "ABC" stores 3 there and fills bytes 12 to 14.
        const auto n = std::min<std::size_t>(text.size(), 64);
        put32(buffer, 0, a.number);
        put16(buffer, 10, static_cast<std::int16_t>(n));
        std::memcpy(static_cast<std::uint8_t*>(buffer) + 12, text.data(), n);
    }
    return kOk;
}

}  // extern "C"
