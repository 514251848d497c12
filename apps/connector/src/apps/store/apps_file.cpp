#include "apps/store/apps_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "apps/access_rules.hpp"
#include "core/atomic_file.hpp"
#include "core/json_value.hpp"

namespace kelm::apps {
namespace {

std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::expected<std::optional<std::string>, std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        return std::unexpected(std::strerror(error));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(std::strerror(errno));
    return text.str();
}

}  // namespace

AppsFile::AppsFile(std::optional<std::filesystem::path> path, Doc doc, Clock clock)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock(system_now_ms)),
      snapshot_(std::make_shared<const Doc>(std::move(doc))) {}

std::expected<std::shared_ptr<AppsFile>, std::string> AppsFile::load(const std::filesystem::path& data_dir,
                                                                     Clock clock) {
    const auto path = data_dir / "apps.json";
    auto text = read_whole(path);
    if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
    Doc doc;
    if (*text) {
        auto read = read_apps_doc_text(**text);
        if (!read) return std::unexpected(fmt::format("{}: {}", path.string(), read.error().with_path()));
        doc = std::move(*read);
    }
    return std::shared_ptr<AppsFile>(new AppsFile(path, std::move(doc), std::move(clock)));
}

std::shared_ptr<AppsFile> AppsFile::memory(Clock clock) {
    return std::shared_ptr<AppsFile>(new AppsFile(std::nullopt, Doc{}, std::move(clock)));
}

core::StoreSlot<AppsFile>& AppsFile::shared_slot() {
    static core::StoreSlot<AppsFile> slot([]() -> Result<std::shared_ptr<AppsFile>> { return memory(); });
    return slot;
}

std::shared_ptr<AppsFile> AppsFile::shared() {
    // The memory-only fallback cannot fail.
    return *shared_slot().get();
}

bool AppsFile::set_shared(std::shared_ptr<AppsFile> store) {
    return shared_slot().set(std::move(store));
}

std::shared_ptr<const AppsFile::Doc> AppsFile::snapshot() const {
    std::shared_lock lock(snapshot_lock_);
    return snapshot_;
}

std::optional<AppsFile::Entry> AppsFile::get(std::string_view id) const {
    return installed_app_lookup(*this, id);
}

std::optional<AppsFile::Entry> AppsFile::find_by_slug(std::string_view slug) const {
    const auto doc = snapshot();
    for (const auto& [id, entry] : doc->apps)
        if (entry.slug == slug) return entry;
    return std::nullopt;
}

nlohmann::json AppsFile::to_value() const {
    return apps_doc_value(*snapshot());
}

std::int64_t AppsFile::now_ms() const {
    return clock_();
}

AppsFile::Outcome<void> AppsFile::save(const WriterLock& held, Doc doc) {
    (void)held;
    if (path_) {
        // The whole document replaces the file; the temporary file beside it
        // is removed when a step fails.
        auto written = core::write_file_atomic(*path_, apps_doc_text(doc), {.backup = false});
        if (!written) return std::unexpected(AppStoreError::persist(written.error().chain()));
    }
    auto next = std::make_shared<const Doc>(std::move(doc));
    std::shared_ptr<const Doc> previous;
    {
        std::unique_lock lock(snapshot_lock_);
        previous = std::exchange(snapshot_, std::move(next));
    }
    return {};
}

AppsFile::Outcome<void> AppsFile::check_slug(const std::map<std::string, Entry>& apps, std::string_view id,
                                             std::string_view slug) {
    for (const auto& [key, entry] : apps)
        if (entry.id != id && (entry.slug == slug || entry.id == slug))
            return std::unexpected(AppStoreError::slug_taken(std::string(slug)));
    if (slug != id && apps.find(std::string(slug)) != apps.end())
        return std::unexpected(AppStoreError::slug_taken(std::string(slug)));
    return {};
}

AppsFile::Outcome<AppsFile::Stored> AppsFile::write_app(const nlohmann::json& definition,
                                                        std::optional<std::uint64_t> expected_rev, std::string_view by,
                                                        const AppValidationEnv& env) {
    ValidationReport report = validate_app(definition, env);
    if (!report.ok()) return std::unexpected(AppStoreError::invalid(std::move(report)));
    const std::string id = app_id_of(definition);
    const std::string slug = app_slug_of(definition);
    const std::int64_t now = now_ms();

    auto writer = lock_writer();
    Doc doc = *snapshot();
    if (auto free = check_slug(doc.apps, id, slug); !free) return std::unexpected(std::move(free.error()));
    Entry* entry = nullptr;
    if (const auto it = doc.apps.find(id); it != doc.apps.end()) {
        entry = &it->second;
        if (expected_rev && *expected_rev != entry->rev) return std::unexpected(AppStoreError::stale(entry->rev));
        if (!core::json_equal(definition, entry->draft)) {
            entry->draft = definition;
            ++entry->rev;
            entry->updated_at = now;
            entry->updated_by = std::string(by);
        }
        entry->slug = slug;
    } else {
        entry = &doc.apps[id];
        *entry = Entry{.id = id,
                       .slug = slug,
                       .draft = definition,
                       .published = std::nullopt,
                       .rev = 1,
                       .published_rev = 0,
                       .updated_at = now,
                       .updated_by = std::string(by),
                       .published_at = std::nullopt,
                       .published_by = std::nullopt};
    }
    Entry stored = *entry;
    if (auto saved = save(writer, std::move(doc)); !saved) return std::unexpected(std::move(saved.error()));
    return Stored{std::move(stored), std::move(report)};
}

AppsFile::Outcome<AppsFile::Stored> AppsFile::publish(std::string_view id, std::string_view by,
                                                      const AppValidationEnv& env) {
    const auto current = get(id);
    if (!current) return std::unexpected(AppStoreError::not_found(std::string(id)));
    ValidationReport report = validate_app(current->draft, env);
    if (!report.ok()) return std::unexpected(AppStoreError::invalid(std::move(report)));
    const std::int64_t now = now_ms();

    auto writer = lock_writer();
    Doc doc = *snapshot();
    const auto it = doc.apps.find(std::string(id));
    if (it == doc.apps.end()) return std::unexpected(AppStoreError::not_found(std::string(id)));
    Entry& entry = it->second;
    // The draft current under the lock: a newer one was validated by its
    // own write.
    if (!entry.published || !core::json_equal(*entry.published, entry.draft)) {
        entry.published = entry.draft;
        ++entry.published_rev;
    }
    entry.published_at = now;
    entry.published_by = std::string(by);
    Entry stored = entry;
    if (auto saved = save(writer, std::move(doc)); !saved) return std::unexpected(std::move(saved.error()));
    return Stored{std::move(stored), std::move(report)};
}

AppsFile::Outcome<AppsFile::Entry> AppsFile::unpublish(std::string_view id) {
    auto writer = lock_writer();
    Doc doc = *snapshot();
    const auto it = doc.apps.find(std::string(id));
    if (it == doc.apps.end()) return std::unexpected(AppStoreError::not_found(std::string(id)));
    Entry& entry = it->second;
    entry.published.reset();
    entry.published_at.reset();
    entry.published_by.reset();
    Entry stored = entry;
    if (auto saved = save(writer, std::move(doc)); !saved) return std::unexpected(std::move(saved.error()));
    return stored;
}

AppsFile::Outcome<AppsFile::Entry> AppsFile::revert(std::string_view id, std::string_view by) {
    const std::int64_t now = now_ms();
    auto writer = lock_writer();
    Doc doc = *snapshot();
    const auto it = doc.apps.find(std::string(id));
    if (it == doc.apps.end()) return std::unexpected(AppStoreError::not_found(std::string(id)));
    Entry& entry = it->second;
    if (!entry.published) {
        ValidationReport report;
        report.error_str("", "the app has no published definition to revert to");
        return std::unexpected(AppStoreError::invalid(std::move(report)));
    }
    if (!core::json_equal(entry.draft, *entry.published)) {
        entry.draft = *entry.published;
        ++entry.rev;
        entry.updated_at = now;
        entry.updated_by = std::string(by);
    }
    Entry stored = entry;
    if (auto saved = save(writer, std::move(doc)); !saved) return std::unexpected(std::move(saved.error()));
    return stored;
}

AppsFile::Outcome<void> AppsFile::remove(std::string_view id, std::optional<std::uint64_t> expected_rev) {
    auto writer = lock_writer();
    Doc doc = *snapshot();
    const auto it = doc.apps.find(std::string(id));
    if (it == doc.apps.end()) return std::unexpected(AppStoreError::not_found(std::string(id)));
    if (expected_rev && *expected_rev != it->second.rev) return std::unexpected(AppStoreError::stale(it->second.rev));
    doc.apps.erase(it);
    return save(writer, std::move(doc));
}

std::optional<AppEntry> installed_app_lookup(const AppsFile& store, std::string_view id) {
    const auto doc = store.snapshot();
    const auto it = doc->apps.find(std::string(id));
    if (it == doc->apps.end()) return std::nullopt;
    return it->second;
}

}  // namespace kelm::apps
