// Defaults of the source adapter contract.
#include "sources/source_adapter.hpp"

namespace kelm::sources {

SourceAdapter::~SourceAdapter() = default;

// No schedule: the adapter runs on the poll interval.
std::optional<std::string> SourceAdapter::schedule() const {
    return std::nullopt;
}

// Dispatches to the adapter's own `poll`, so an adapter with per-device intervals must override
// this to ignore them.
Result<Records> SourceAdapter::read() {
    return poll();
}

Result<std::vector<AckedRecord>> SourceAdapter::read_or_poll(bool read_all) {
    auto records = read_all ? read() : poll();
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<AckedRecord> out;
    out.reserve(records->size());
    // Moved, not copied; the empty acknowledgement marks a record its source cannot redeliver.
    for (auto& r : *records) out.push_back(AckedRecord{std::move(r), std::nullopt});
    return out;
}

std::shared_ptr<void> SourceAdapter::handle() const {
    return nullptr;
}

}  // namespace kelm::sources
