/*
 * Puts the example apps into the app store at start-up and picks the store the process works with.
 * `open_app_stores` fills the shared slot if it is still empty, runs the records opener if one was
 * given, then seeds whichever store `AppsFile::shared()` returns. Seeding works on a copy of the
 * store's document and hands it back in a single save, so the examples of one run are stored
 * together or not at all. `read_layout_apps` stands apart: it parses an `apps.json` and touches no
 * store.
 */
#include "apps/store/open_app_stores.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/access_rules.hpp"
#include "apps/store/example_apps.hpp"
#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"

namespace kelm::apps {
namespace {

// Both tests are needed: `apps` protects an app that already has this id, and the seeded list
// remembers an example that was deleted since.
bool is_candidate(const AppsDoc& doc, const std::string& id) {
    return !doc.apps.contains(id) && !is_seeded(doc, id);
}

}  // namespace

std::vector<std::string> seed_example_apps(AppsFile& store, const std::vector<nlohmann::json>& examples) {
    {
        // Only decides whether the lock is needed at all.
        const auto doc = store.snapshot();
        bool any = false;
        for (const auto& example : examples) any = any || is_candidate(*doc, app_id_of(example));
        if (!any) return {};
    }
    const std::int64_t now = store.now_ms();
    // The first snapshot was taken without the lock and may be out of date, so the document is
    // read again under it and each id is tested again.
    auto writer = store.lock_writer();
    AppsDoc doc = *store.snapshot();
    std::vector<std::string> added;
    for (const auto& example : examples) {
        const std::string id = app_id_of(example);
        if (!is_candidate(doc, id)) continue;
        const std::string slug = app_slug_of(example);
        // An app of the user's own holds the address: tried again next start.
        if (!AppsFile::check_slug(doc.apps, id, slug)) continue;
        if (!validate_app(example, AppValidationEnv{}).ok()) {
            core::module_logger("kelm_loom::apps")->error("example app '{}' does not validate; not seeded", id);
            continue;
        }
        // Marked in the same document as the entry, so one save records both. The skips above come
        // before this mark, which leaves a skipped example a candidate for the next start.
        add_seeded(doc, id);
        doc.apps[id] = AppEntry{.id = id,
                                .slug = slug,
                                .draft = example,
                                .published = example,
                                .rev = 1,
                                .published_rev = 1,
                                .updated_at = now,
                                .updated_by = "system",
                                .published_at = now,
                                .published_by = "system"};
        added.push_back(id);
    }
    if (auto saved = store.save(writer, std::move(doc)); !saved) {
        core::module_logger("kelm_loom::apps")->warn("could not seed the example apps: {}", saved.error().message());
        return {};
    }
    if (!added.empty()) core::module_logger("kelm_loom::apps")->info("seeded example apps: {}", fmt::join(added, ", "));
    return added;
}

void open_app_stores(const std::filesystem::path& data_dir, const AppStoresStart& start) {
    // A slot that is already filled keeps its store, and `data_dir` is then not loaded. A failed
    // load leaves the slot unset and goes on, so the steps below still run.
    if (!AppsFile::shared_slot().filled()) {
        auto loaded = AppsFile::load(data_dir);
        if (loaded)
            AppsFile::set_shared(std::move(*loaded));
        else
            core::module_logger("kelm_loom::apps")
                ->error("apps unavailable ({}); apps are kept in memory until restart", loaded.error());
    }
    if (start.open_records) start.open_records(data_dir);
    seed_example_apps(*AppsFile::shared(), example_app_definitions());
}

std::expected<nlohmann::json, std::string> read_layout_apps(const std::filesystem::path& dir) {
    std::ifstream in(dir / "apps.json", std::ios::binary);
    if (!in) return std::unexpected(fmt::format("apps.json: {}", std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    auto value = core::parse_json_text(text.str());
    // Only the parse can reject the content; its shape is left to the caller.
    if (!value) return std::unexpected(fmt::format("apps.json: {}", value.error().message));
    return std::move(*value);
}

}  // namespace kelm::apps
