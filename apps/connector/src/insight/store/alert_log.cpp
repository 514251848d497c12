#include "insight/store/alert_log.hpp"

#include "core/module_logger.hpp"

#include "insight/store/installed_store.hpp"
#include "privacy/masking.hpp"

namespace kelm::insight {
namespace {

Result<void> insert_alert(InsightStore& store, const core::Alert& alert) {
    auto db = store.connection()->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached("INSERT INTO alert_log (ts, severity, kind, title, message) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return std::unexpected(std::move(st.error()));
    (*st)->bind(1, alert.time.unix_millis())
        .bind(2, alert.severity)
        .bind(3, alert.kind)
        .bind(4, privacy::redact_text(alert.title))
        .bind(5, privacy::redact_text(alert.message));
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
