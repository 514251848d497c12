// Sources added while the service runs: start, remove, persist, restore and
// the inject door.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/module_logger.hpp"
#include "sources/runtime/connector.hpp"
#include "sources/runtime/inject_adapter.hpp"
#include "sources/runtime/runtime_source_sealing.hpp"

namespace kelm::connector {

namespace {

// How long an injected record waits for a full lane before it is dropped.
constexpr std::chrono::milliseconds kInjectLaneWait{5000};

void persist(const std::filesystem::path& path, const std::string& text, core::FileOps* ops) {
    // Without a master key credentials stand in the clear: the file
    // and its backup are for the service's user alone.
    if (auto r = core::write_file_atomic(path, text, {.mode = 0600, .ops = ops}); !r)
        core::module_logger("kelm_loom::connector")->warn("Failed to persist runtime sources: {}", r.error().chain());
}

bool slot_serves(const AdapterSlot& slot, std::string_view key) {
    for (const auto& s : slot.sources())
        if (s.key() == key) return true;
    return false;
}

}  // namespace

std::string Connector::runtime_document_locked() const {
    const auto key = master_key_();
    bool clear = false;
    const auto sealed = seal_runtime_sources(runtime_sources_, key.get(), &clear);
    if (clear && !warned_clear_credentials_.exchange(true))
        core::module_logger("kelm_loom::connector")
            ->warn("No master key is loaded: credentials of runtime sources (headers, URLs) are saved in clear in {}",
                   runtime_sources_path_.string());
    return sources::kinds::write_runtime_sources(sealed);
}

Result<std::shared_ptr<AdapterSlot>> Connector::start_runtime_slot(const sources::kinds::RuntimeSource& source) {
    auto adapter = factory_(source);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    auto slot = make_slot(std::move(*adapter));
    if (running_.load()) slot->start_task();
    if (slot->sources().empty()) {
        slot->stop_task();
        return fail("runtime source produced no source ref");
    }
    return slot;
}

Result<sources::SourceStatus> Connector::add_runtime_source(sources::kinds::RuntimeSource source) {
    std::lock_guard changing(change_mu_);
    if (auto v = sources::kinds::validate_runtime_source(source); !v) return std::unexpected(std::move(v.error()));
    const std::string key = sources::kinds::runtime_source_key(source);
    std::unique_lock lock(mu_);
    for (const auto& slot : slots_)
        if (slot_serves(*slot, key)) return fail(fmt::format("source '{}' already exists", key));
    for (const auto& s : runtime_sources_)
        if (sources::kinds::runtime_source_key(s) == key) return fail(fmt::format("source '{}' already exists", key));
    if (auto free = key_free_locked(key); !free) return std::unexpected(std::move(free.error()));
    auto slot = start_runtime_slot(source);
    if (!slot) return std::unexpected(std::move(slot.error()));
    sources::SourceStatus status = (*slot)->sources().front();
    slots_.push_back(*slot);
    runtime_sources_.push_back(source);
    if (auto schedule = sources::kinds::runtime_source_schedule(source); schedule && schedule_hooks_.add) {
        if (auto r = schedule_hooks_.add(key, *schedule, trigger_on_fire(*slot)); !r)
            core::module_logger("kelm_loom::connector")
                ->warn("Failed to register cron for '{}': {}", key, r.error().chain());
    }
    lock.unlock();
    save_runtime_sources();
    core::module_logger("kelm_loom::connector")->info("Added runtime source '{}'", key);
    return status;
}

bool Connector::remove_runtime_source(std::string_view key) {
    std::lock_guard changing(change_mu_);
    std::shared_ptr<AdapterSlot> removed;
    {
        std::unique_lock lock(mu_);
        auto it = std::find_if(runtime_sources_.begin(), runtime_sources_.end(),
                               [&](const auto& s) { return sources::kinds::runtime_source_key(s) == key; });
        if (it == runtime_sources_.end()) return false;
        runtime_sources_.erase(it);
        removed = take_runtime_slot_locked(key);
        if (schedule_hooks_.remove) schedule_hooks_.remove(std::string(key));
    }
    // A slot whose loop outlives its stop is kept, never dropped here, which
    // would wait for that loop with every change of the sources held up.
    if (removed && !removed->stop_task()) retire({{std::string(key), std::move(removed)}});
    save_runtime_sources();
    core::module_logger("kelm_loom::connector")->info("Removed runtime source '{}'", key);
    return true;
}

std::shared_ptr<AdapterSlot> Connector::take_runtime_slot_locked(std::string_view key) {
    for (auto& slot : slots_) {
        if (slot->added_at_run_time() && slot_serves(*slot, key)) {
            auto taken = std::move(slot);
            slot = std::move(slots_.back());
            slots_.pop_back();
            return taken;
        }
    }
    return nullptr;
}

Result<void> Connector::key_free_locked(const std::string& key) {
    // A loop that has ended is joined at once by its slot's destructor.
    std::erase_if(retiring_, [](const auto& entry) { return entry.second->loop_ended(); });
    for (const auto& [retiring, slot] : retiring_)
        if (retiring == key) return fail(fmt::format("source '{}' is busy; try again", key));
    return {};
}

void Connector::retire(std::vector<std::pair<std::string, std::shared_ptr<AdapterSlot>>> stopped) {
    if (stopped.empty()) return;
    std::unique_lock lock(mu_);
    for (auto& entry : stopped) retiring_.push_back(std::move(entry));
}

void Connector::save_runtime_sources() const {
    // One save at a time, each writing the list as it stands when its turn
    // comes: a save that lost the race to the disk cannot put an older list
    // back over a newer one.
    std::lock_guard order(save_mu_);
    std::string text;
    {
        std::shared_lock lock(mu_);
        text = runtime_document_locked();
    }
    persist(runtime_sources_path_, text, runtime_sources_ops_);
}

Result<void> Connector::start_listed_locked(sources::kinds::RuntimeSource& source) {
    const std::string key = sources::kinds::runtime_source_key(source);
    if (auto free = key_free_locked(key); !free) return std::unexpected(std::move(free.error()));
    // A credential that does not open (another key, no key) skips the
    // source; it stays listed as stored.
    auto opened = open_runtime_source(source, master_key_().get());
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto valid = sources::kinds::validate_runtime_source(*opened); !valid)
        return std::unexpected(std::move(valid.error()));
    auto slot = start_runtime_slot(*opened);
    if (!slot) return std::unexpected(std::move(slot.error()));
    source = std::move(*opened);
    slots_.push_back(*slot);
    if (auto schedule = sources::kinds::runtime_source_schedule(source); schedule && schedule_hooks_.add) {
        if (auto r = schedule_hooks_.add(key, *schedule, trigger_on_fire(*slot)); !r)
            core::module_logger("kelm_loom::connector")
                ->warn("Failed to register cron for '{}': {}", key, r.error().chain());
    }
    return {};
}

void Connector::restore_runtime_sources(std::vector<sources::kinds::RuntimeSource> sources) {
    std::unique_lock lock(mu_);
    for (auto& source : sources) {
        const std::string key = sources::kinds::runtime_source_key(source);
        if (auto started = start_listed_locked(source); !started)
            core::module_logger("kelm_loom")
                ->error("Skipping persisted runtime source '{}': {}", key, started.error().chain());
        // A source that cannot start now (a missing connection, a device
        // setting this build refuses) stays in the list, so the next save
        // does not erase what the operator added.
        runtime_sources_.push_back(std::move(source));
    }
}

std::vector<std::pair<std::string, Error>> Connector::match_runtime_sources(
    std::vector<sources::kinds::RuntimeSource> wanted) {
    std::lock_guard changing(change_mu_);
    std::vector<std::pair<std::string, Error>> failed;
    std::vector<std::pair<std::string, std::shared_ptr<AdapterSlot>>> removed;
    // Places in the new list of sources to start again once their old
    // loops have stopped.
    std::vector<std::size_t> restarts;
    {
        std::unique_lock lock(mu_);
        const auto running = [&](const std::string& key) {
            return std::any_of(slots_.begin(), slots_.end(),
                               [&](const auto& slot) { return slot->added_at_run_time() && slot_serves(*slot, key); });
        };
        std::vector<sources::kinds::RuntimeSource> listed;
        std::vector<std::string> wanted_keys;
        for (auto& source : wanted) {
            const std::string key = sources::kinds::runtime_source_key(source);
            wanted_keys.push_back(key);
            const auto current = std::find_if(runtime_sources_.begin(), runtime_sources_.end(), [&](const auto& s) {
                return sources::kinds::runtime_source_key(s) == key;
            });
            if (current != runtime_sources_.end() && running(key)) {
                const auto opened = open_runtime_source(source, master_key_().get());
                if (opened && *opened == *current) {
                    // Named in both, as stored: left running as it is.
                    listed.push_back(std::move(*current));
                    continue;
                }
                // Replaced while this node stood by: what runs is stopped,
                // and the file's record is what is listed and started, so
                // the next save cannot write the old settings back.
                if (auto slot = take_runtime_slot_locked(key)) removed.emplace_back(key, std::move(slot));
                if (schedule_hooks_.remove) schedule_hooks_.remove(key);
                restarts.push_back(listed.size());
                listed.push_back(std::move(source));
                continue;
            }
            if (auto started = start_listed_locked(source); !started) failed.emplace_back(key, started.error());
            // Refused now, still the file's: kept listed as it is stored.
            listed.push_back(std::move(source));
        }
        for (const auto& source : runtime_sources_) {
            const std::string key = sources::kinds::runtime_source_key(source);
            if (std::find(wanted_keys.begin(), wanted_keys.end(), key) != wanted_keys.end()) continue;
            if (auto slot = take_runtime_slot_locked(key)) removed.emplace_back(key, std::move(slot));
            if (schedule_hooks_.remove) schedule_hooks_.remove(key);
        }
        runtime_sources_ = std::move(listed);
    }
    // Stopped outside `mu_`, as a removal through the API is.
    std::erase_if(removed, [](auto& entry) { return entry.second->stop_task(); });
    retire(std::move(removed));
    if (!restarts.empty()) {
        // `change_mu_` is still held: the list is as it was left above.
        std::unique_lock lock(mu_);
        for (const std::size_t at : restarts) {
            auto& source = runtime_sources_[at];
            if (auto started = start_listed_locked(source); !started)
                failed.emplace_back(sources::kinds::runtime_source_key(source), started.error());
        }
    }
    return failed;
}

std::vector<sources::kinds::RuntimeSource> Connector::runtime_sources() const {
    std::shared_lock lock(mu_);
    return runtime_sources_;
}

std::vector<sources::SourceStatus> Connector::snapshot() const {
    std::shared_lock lock(mu_);
    std::vector<sources::SourceStatus> out;
    for (const auto& slot : slots_) {
        auto s = slot->sources();
        out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
    }
    return out;
}

Result<void> Connector::inject(std::string_view key) {
    std::shared_lock lock(mu_);
    const sources::kinds::InjectSource* source = nullptr;
    for (const auto& s : runtime_sources_)
        if (sources::kinds::runtime_source_key(s) == key) source = std::get_if<sources::kinds::InjectSource>(&s);
    AdapterSlot* slot = nullptr;
    if (source != nullptr)
        for (const auto& sl : slots_)
            if (sl->added_at_run_time() && slot_serves(*sl, key)) slot = sl.get();
    if (source == nullptr || slot == nullptr) return fail(fmt::format("'{}' is not an inject source", key));
    if (slot->busy()) return fail(fmt::format("source '{}' is busy; try again", key));
    auto engine = executor();
    if (!engine) return fail("pipeline executor not installed");
    // Fired on the running adapter, so that its status counts the record.
    auto records = slot->read_now();
    if (!records) return std::unexpected(std::move(records.error()));
    // Bounded: the caller waits on a pool thread, and a lane's steps may wait
    // for that pool (a dead letter's write); waiting for ever, the two
    // could hold each other for good.
    // The caller is told of a record the flow did not take, as the record
    // has no acknowledgement to carry that.
    for (auto& record : *records)
        if (auto taken = engine->dispatch_connector_record(std::move(record), std::nullopt, kInjectLaneWait); !taken)
            return std::unexpected(std::move(taken.error()));
    return {};
}

}  // namespace kelm::connector
