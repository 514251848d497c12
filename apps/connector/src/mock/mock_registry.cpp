/*
 * Holds the mock services in two maps, one per origin, and lets the flow map win when a name is in
 * both. Loading goes from text to parsed value to checked map before anything is installed; an
 * edit is first saved and then installed. Both routes end in `install_locked`, which compares old
 * and new definitions and drops the call counters of the names that differ. The call log is
 * independent of this: it has its own lock and survives installs.
 */
#include "mock/mock_registry.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_value.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelm::mock {

namespace {

// Same definition: the written forms compared as JSON values (1 and 1.0
// differ, as they would in the file).
bool same_definition(const MockService& a, const MockService& b) {
    return core::json_equal(mock_service_json(a), mock_service_json(b));
}

// The next edit through the API rewrites mocks.json from the file services
// in force, which lack what a file that failed to load held; the copy keeps it.
void keep_bad_copy(const std::filesystem::path& path) {
    auto bad = path;
    // Appends to the file name itself, giving `mocks.json.bad`; `/=` would name a child of the
    // file instead. There is one such name, so a later failed load overwrites the copy of an
    // earlier one.
    bad += ".bad";
    std::error_code ec;
    std::filesystem::copy_file(path, bad, std::filesystem::copy_options::overwrite_existing, ec);
    const auto log = core::module_logger("kelm_loom::mock");
    // A failed copy is only logged, so the caller still reports why the load failed.
    if (ec)
        log->warn("could not keep a copy of {} as {}: {}", path.string(), bad.string(), ec.message());
    else
        log->warn("{} is kept as {}", path.string(), bad.string());
}

}  // namespace

std::string_view origin_word(MockOrigin origin) { return origin == MockOrigin::flow ? "flow" : "file"; }

void MockServices::init(const std::filesystem::path& data_dir) {
    {
        // The scope ends before `load_file`, which takes this same non-recursive lock through
        // `current_data_dir`; holding it across that call would deadlock.
        std::unique_lock lock(data_dir_lock_);
        data_dir_ = data_dir;
    }
    if (auto loaded = load_file(); !loaded)
        core::module_logger("kelm_loom::mock")->warn("mocks.json ignored: {}", loaded.error().message);
}

// Gives a copy, so callers do their file work without holding the lock.
std::optional<std::filesystem::path> MockServices::current_data_dir() const {
    std::shared_lock lock(data_dir_lock_);
    return data_dir_;
}

Result<void> MockServices::load_file() {
    const auto dir = current_data_dir();
    if (!dir) return {};
    const auto path = *dir / "mocks.json";
    std::error_code ec;
    // Only a definite "not there" empties the map. If the path cannot be examined, `ec` is set and
    // the code goes on to the read, which then reports the trouble.
    if (!std::filesystem::exists(path, ec) && !ec) {
        // Installing an empty map also removes services loaded earlier, and their counters with
        // them.
        install(MockOrigin::file, {});
        return {};
    }
    // Every failure from here on leaves through this lambda, before any install, so the file
    // services already in force stay.
    auto rejected = [&](std::string message) {
        keep_bad_copy(path);
        return fail(std::move(message));
    };
    auto text = core::read_utf8_file(path.string());
    if (!text) return rejected(path.string() + ": " + text.error().chain());
    if (core::is_blank(*text)) {
        install(MockOrigin::file, {});
        return {};
    }
    // The service's own file: a service as deep as the API takes sits one
    // level deeper here, under its name.
    auto value = core::parse_stored_json_text(*text);
    if (!value) return rejected(path.string() + ": " + value.error().message);
    auto services = check_mock_services(*value);
    if (!services) {
        std::string joined;
        for (const auto& m : services.error()) {
            if (!joined.empty()) joined += "; ";
            joined += m;
        }
        return rejected(path.string() + ": " + joined);
    }
    install(MockOrigin::file, std::move(*services));
    return {};
}

Result<void> MockServices::save_file(const MockServiceMap& services) const {
    const auto dir = current_data_dir();
    if (!dir) return {};
    const auto path = *dir / "mocks.json";
    // The atomic write removes its temporary file after a failure, so a
    // failed save leaves nothing behind beside the old mocks.json.
    if (auto written = core::write_file_atomic(path, write_mock_services(services, 2), {.backup = false});
        !written)
        return fail(path.string() + ": " + written.error().chain());
    return {};
}

void MockServices::install(MockOrigin origin, MockServiceMap services) {
    // The writer lock comes before the definitions lock here and in `edit_file_services`; taking
    // them in opposite orders could deadlock.
    std::lock_guard writer(writer_);
    std::unique_lock defs(definitions_);
    install_locked(origin, std::move(services));
}

// `edit` runs with `writer_` held, so it must not call `install`, `load_file` or this method on
// the same registry: the mutex is not recursive. Lookups such as `find` are fine, as the
// definitions lock is still free then.
Result<void> MockServices::edit_file_services(const FileEdit& edit) {
    std::lock_guard writer(writer_);
    // Only writers change the maps, and they all hold the writer lock.
    auto changed = edit(flow_, file_);
    if (!changed) return {};
    // Saving comes before the install, so a failed write returns with the map still matching the
    // old file.
    if (auto saved = save_file(*changed); !saved) return saved;
    std::unique_lock defs(definitions_);
    install_locked(MockOrigin::file, std::move(*changed));
    return {};
}

void MockServices::install_locked(MockOrigin origin, MockServiceMap services) {
    auto& current = origin == MockOrigin::flow ? flow_ : file_;
    // Collects the names whose counters must go. With `a` and `b` in force and a new map of an
    // edited `b` plus `c`, the first loop finds `a` (removed) and `b` (edited), the second `c`
    // (added).
    std::set<std::string, std::less<>> stale;
    for (const auto& [name, old] : current) {
        const auto it = services.find(name);
        if (it == services.end() || !same_definition(old, it->second)) stale.insert(name);
    }
    // An added name counts as changed because `next_call` takes names that are in no map; such a
    // count must not carry over to the new service.
    for (const auto& [name, fresh] : services)
        if (!current.contains(name)) stale.insert(name);
    if (!stale.empty()) {
        std::lock_guard calls(call_state_);
        // Matches by name alone, so an edit to one endpoint restarts all endpoints of that
        // service, whichever origin was answering.
        std::erase_if(counters_, [&](const auto& entry) { return stale.contains(entry.first.name); });
    }
    // Comes last, since the comparisons above need the old map.
    current = std::move(services);
}

// The service is copied out under the lock, so the result stays valid after a later install.
std::optional<std::pair<MockOrigin, MockService>> MockServices::find(std::string_view name) const {
    std::shared_lock lock(definitions_);
    if (const auto it = flow_.find(std::string(name)); it != flow_.end()) return std::pair{MockOrigin::flow, it->second};
    if (const auto it = file_.find(std::string(name)); it != file_.end()) return std::pair{MockOrigin::file, it->second};
    return std::nullopt;
}

std::vector<MockEntry> MockServices::list() const {
    std::vector<MockEntry> entries;
    std::shared_lock lock(definitions_);
    for (const auto& [name, service] : flow_) entries.push_back({name, MockOrigin::flow, service});
    for (const auto& [name, service] : file_)
        if (!flow_.contains(name)) entries.push_back({name, MockOrigin::file, service});
    // Shadowed file services were left out above, so names are unique here and the order is fully
    // determined.
    std::ranges::sort(entries, {}, &MockEntry::name);
    return entries;
}

std::vector<std::string> MockServices::names() const {
    std::vector<std::string> out;
    for (auto& e : list()) out.push_back(std::move(e.name));
    return out;
}

// Includes services the flow shadows, which `list` shows only with their flow definition.
std::vector<std::string> MockServices::file_names() const {
    std::shared_lock lock(definitions_);
    std::vector<std::string> out;
    for (const auto& [name, service] : file_) out.push_back(name);
    std::ranges::sort(out);
    return out;
}

std::uint64_t MockServices::next_call(std::string_view name, std::size_t position) {
    std::lock_guard lock(call_state_);
    // A missing entry is created as 0 and then raised, so the first call gets 1.
    return ++counters_[CounterKey{std::string(name), position}];
}

std::uint64_t MockServices::call_count(std::string_view name, std::size_t position) const {
    std::lock_guard lock(call_state_);
    // Uses `find`, not `[]`, so asking about an endpoint does not create a counter for it.
    const auto it = counters_.find(CounterKey{std::string(name), position});
    return it == counters_.end() ? 0 : it->second;
}

std::map<std::size_t, std::uint64_t> MockServices::call_counts(std::string_view name) const {
    std::map<std::size_t, std::uint64_t> out;
    std::lock_guard lock(call_state_);
    // Entries are hashed by name and position together, so one service's counters can be found
    // only by a full scan. Endpoints never called are absent from the result.
    for (const auto& [key, count] : counters_)
        if (key.name == name) out[key.position] = count;
    return out;
}

void MockServices::reset_counters(std::string_view name) {
    std::lock_guard lock(call_state_);
    std::erase_if(counters_, [&](const auto& entry) { return entry.first.name == name; });
}

void MockServices::append_call(MockCall call) {
    // `fetch_add` gives the value before the increment, so the first record gets id 1.
    call.id = next_call_id_.fetch_add(1);
    std::lock_guard lock(call_log_lock_);
    while (call_log_.size() >= mock_call_log_limit) call_log_.pop_front();
    call_log_.push_back(std::move(call));
}

std::vector<MockCall> MockServices::calls() const {
    std::lock_guard lock(call_log_lock_);
    return {call_log_.begin(), call_log_.end()};
}

std::vector<MockCall> MockServices::recent_calls(const std::optional<std::string>& service, std::size_t limit) const {
    std::vector<MockCall> out;
    std::lock_guard lock(call_log_lock_);
    // `limit` bounds the matches, not the records looked at: for records a1, b2, a3, a4, service
    // `a` and limit 2, the result is a4, a3.
    for (auto it = call_log_.rbegin(); it != call_log_.rend() && out.size() < limit; ++it)
        if (!service || it->service == *service) out.push_back(*it);
    return out;
}

std::size_t MockServices::logged_calls(std::string_view service) const {
    std::lock_guard lock(call_log_lock_);
    return static_cast<std::size_t>(std::ranges::count(call_log_, service, &MockCall::service));
}

std::size_t MockServices::clear_calls(const std::optional<std::string>& service) {
    std::lock_guard lock(call_log_lock_);
    const std::size_t before = call_log_.size();
    if (service)
        std::erase_if(call_log_, [&](const MockCall& c) { return c.service == *service; });
    else
        call_log_.clear();
    return before - call_log_.size();
}

MockServices& mock_services() {
    // The language guarantees that a local static is constructed once, even when several threads
    // make the first call together.
    static MockServices registry;
    return registry;
}

}  // namespace kelm::mock
