// The door through which a stored reconcile report opens or refreshes its
// exception cases. The case store itself comes later; until then the
// in-memory `RecordingCaseUpdates` stands in and keeps every call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "flow/reconcile/reconcile_report.hpp"

namespace kelm::pipeline::reconcile {

// One ledger side a case concerns.
struct CaseSide {
    std::string ledger;
    std::string side;
    std::string label;
    bool operator==(const CaseSide&) const = default;
};

class CaseUpdates {
public:
    virtual ~CaseUpdates() = default;
    // Opens a case per listed exception that is new and refreshes known
    // ones; with `auto_clear` and a complete report, resolves the cases of
    // the same name and day the report no longer lists. Blocking.
    virtual Result<void> upsert_from_report(const ReconcileReport& report, const std::vector<CaseSide>& sides,
                                            bool auto_clear) = 0;
};

class RecordingCaseUpdates final : public CaseUpdates {
public:
    struct Call {
        ReconcileReport report;
        std::vector<CaseSide> sides;
        bool auto_clear = true;
    };

    Result<void> upsert_from_report(const ReconcileReport& report, const std::vector<CaseSide>& sides,
                                    bool auto_clear) override {
        std::lock_guard lock(mu_);
        calls_.push_back(Call{report, sides, auto_clear});
        if (!failure_.empty()) return fail(failure_);
        return {};
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Every later call records itself and then fails with `message`.
    void fail_with(std::string message) {
        std::lock_guard lock(mu_);
        failure_ = std::move(message);
    }

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::string failure_;
};

}  // namespace kelm::pipeline::reconcile
