#include "insight/store/alert_log.hpp"

#include "core/module_logger.hpp"
#include "core/utf8.hpp"

#include "insight/store/installed_store.hpp"
#include "privacy/masking.hpp"

namespace kelm::insight {
namespace {

// The log reads its texts back strictly, so one alert carrying foreign bytes
// (an endpoint's raw reply, say) must not make a whole period unreadable.
std::string stored_text(const std::string& text) {
    return core::utf8_lossy(privacy::redact_text(text));
}

Result<void> insert_alert(InsightStore& store, const core::Alert& alert) {
    auto db = store.connection()->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached("INSERT INTO alert_log (ts, severity, kind, title, message) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return std::unexpected(std::move(st.error()));
    (*st)->bind(1, alert.time.unix_millis())
        .bind(2, alert.severity)
        .bind(3, alert.kind)
        .bind(4, stored_text(alert.title))
        .bind(5, stored_text(alert.message));
    return (*st)->run();
}

}  // namespace

void write_alert_log(core::Alert alert) {
    const auto store = installed_insight_store();
    write_alert_log(store.get(), alert);
}

void write_alert_log(InsightStore* store, const core::Alert& alert) {
    if (store == nullptr) return;
    if (auto done = insert_alert(*store, alert); !done)
        core::module_logger("kelm_loom::insight")->debug("alert log write failed: {}", done.error().chain());
}

}  // namespace kelm::insight
