// The one registry of mock services in force: the services of mocks.json
// (file) and of the deployed flow (flow, shadowing a file service of the
// same name), with the call counters the request engine keeps per endpoint.
//
// Lock order: definitions, then call state. No lock is held while a call
// waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "mock/mock_call.hpp"
#include "mock/mock_service.hpp"

namespace kelm::mock {

enum class MockOrigin : std::uint8_t { flow, file };

std::string_view origin_word(MockOrigin origin);

struct MockEntry {
    std::string name;
    MockOrigin origin = MockOrigin::file;
    MockService service;
};

class MockServices {
public:
    // Start-up: remembers the data directory and loads mocks.json; a failure
    // is logged and leaves no file services.
    void init(const std::filesystem::path& data_dir);
    std::optional<std::filesystem::path> current_data_dir() const;

    // Reads mocks.json and installs its services as the file services. A
    // missing or blank file defines none; on failure nothing is installed and
    // the file is copied to mocks.json.bad.
    Result<void> load_file();
    // Writes `services` as mocks.json; touches no map and no lock but the
    // data directory's. Without a data directory nothing is written.
    Result<void> save_file(const MockServiceMap& services) const;

    // Replaces the map of `origin`; the counters of every name whose
    // definition this changes (added, removed or edited) start again.
    void install(MockOrigin origin, MockServiceMap services);

    // One change of the file services, under the writer lock from the look
    // at both maps through the write of mocks.json to the install, so that
    // the file and the map never disagree; readers go on meanwhile. `edit` gets
    // the flow and the file services and gives the new file map, or none to
    // change nothing. A failed save changes nothing either.
    using FileEdit =
        std::function<std::optional<MockServiceMap>(const MockServiceMap& flow, const MockServiceMap& file)>;
    Result<void> edit_file_services(const FileEdit& edit);

    std::optional<std::pair<MockOrigin, MockService>> find(std::string_view name) const;
    std::vector<MockEntry> list() const;
    std::vector<std::string> names() const;
    // The names of the services of mocks.json alone, in byte order.
    std::vector<std::string> file_names() const;

    // Raises the counter of one endpoint and gives the new count (from 1).
    std::uint64_t next_call(std::string_view name, std::size_t position);
    // The counter of one endpoint, 0 when it never ran.
    std::uint64_t call_count(std::string_view name, std::size_t position) const;
    // Every counter of one service by endpoint position.
    std::map<std::size_t, std::uint64_t> call_counts(std::string_view name) const;
    // Drops every counter of one service: its next calls count from 1.
    void reset_counters(std::string_view name);

    // Numbers the record from the id counter (never reused, not even after
    // a clear) and keeps the newest 500.
    void append_call(MockCall call);
    std::vector<MockCall> calls() const;
    // Newest first, at most `limit`, only those of `service` when given.
    std::vector<MockCall> recent_calls(const std::optional<std::string>& service, std::size_t limit) const;
    // How many records of `service` the log holds.
    std::size_t logged_calls(std::string_view service) const;
    // Removes the records of `service`, or all; how many went.
    std::size_t clear_calls(const std::optional<std::string>& service = std::nullopt);

private:
    // install's work; the writer lock and the definitions lock for writing
    // are held.
    void install_locked(MockOrigin origin, MockServiceMap services);

    struct CounterKey {
        std::string name;
        std::size_t position = 0;
        bool operator==(const CounterKey&) const = default;
    };
    struct CounterHash {
        std::size_t operator()(const CounterKey& k) const noexcept {
            return std::hash<std::string>{}(k.name) ^ (k.position * 0x9e3779b97f4a7c15ULL);
        }
    };

    // One writer at a time, from its look at both maps through the file's
    // write to the install; readers wait only on `definitions_`, which a
    // writer holds just for the swap, never across a write of mocks.json
    // (the access guard reads the definitions on the connections' threads).
    std::mutex writer_;
    mutable std::shared_mutex definitions_;
    MockServiceMap file_;
    MockServiceMap flow_;

    mutable std::shared_mutex data_dir_lock_;
    std::optional<std::filesystem::path> data_dir_;

    mutable std::mutex call_state_;
    std::unordered_map<CounterKey, std::uint64_t, CounterHash> counters_;

    mutable std::mutex call_log_lock_;
    std::deque<MockCall> call_log_;
    std::atomic<std::uint64_t> next_call_id_{1};
};

// The process's registry, created empty on first use.
MockServices& mock_services();

}  // namespace kelm::mock
