// A record value shared between the steps that read it and copied only when
// one of them changes it, so that fan-out, dead-letter copies and debug
// samples of an unchanged record cost a reference count, not a deep copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_release.hpp"
#include "core/machine_record.hpp"

namespace kelm::pipeline::records {

class SharedValue {
public:
    SharedValue() : value_(core::make_shared_json(nlohmann::json())) {}
    explicit SharedValue(nlohmann::json value) : value_(core::make_shared_json(std::move(value))) {}
    // A machine record kept in its typed form: its JSON value,
    // `core::record_to_json_value` of it, is made when something first reads
    // the value, so that a step that can take the record itself (the
    // script's record builder) skips the JSON value altogether.
    explicit SharedValue(core::CanonicalMachineData record)
        : record_(std::make_shared<const core::CanonicalMachineData>(std::move(record))) {}

    const nlohmann::json& get() const { return *made(); }
    const nlohmann::json* operator->() const { return made().get(); }
    const nlohmann::json& operator*() const { return *made(); }
    // The stored value itself, for a reader on another thread: nothing
    // changes a value while it is shared, `edit` copies it first.
    std::shared_ptr<const nlohmann::json> share() const { return made(); }

    // The typed record this value still is, while its JSON value has not
    // been made; null otherwise.
    const core::CanonicalMachineData* pending_record() const { return value_ ? nullptr : record_.get(); }

    // The value to change in place: copied first when anyone else holds it.
    // Only the holder of this handle can add holders, so a count of one
    // cannot grow while the edit is under way. The kept machine-record read
    // goes, so the reference is for changes made before the next read.
    nlohmann::json& edit() {
        made();
        machine_.reset();
        if (value_.use_count() != 1) {
            value_ = core::make_shared_json(*value_);
            deep_copies().fetch_add(1, std::memory_order_relaxed);
        }
        return const_cast<nlohmann::json&>(*value_);
    }

    // Copies `edit` has made in this process, for the engine benchmark's
    // copies-per-record figure; one relaxed add on a path that already
    // copies a whole record.
    static std::atomic<std::uint64_t>& deep_copies() {
        static std::atomic<std::uint64_t> count{0};
        return count;
    }

    // Replaces the value without copying the old one.
    void set(nlohmann::json value) {
        machine_.reset();
        record_.reset();
        value_ = core::make_shared_json(std::move(value));
    }

    // The value read as a machine record, its top-level reserved keys left
    // out (`CanonicalMachineData::deserialize_value` of
    // `strip_reserved_keys`), or why it does not read. Read on the first
    // call and kept until the value changes, so that the conditions,
    // transforms and sinks a record passes read it once between them.
    const Result<core::CanonicalMachineData>& machine_record() const;

    // Whether both handles share one stored value (no copy was made).
    bool shares_with(const SharedValue& other) const { return value_ == other.value_ && record_ == other.record_; }

private:
    // The JSON value, made from `record_` on the first read. Like the kept
    // machine-record read, it is filled by a const reader: a handle is read
    // by one thread at a time, and another thread gets the value through
    // `share`.
    const std::shared_ptr<const nlohmann::json>& made() const {
        if (!value_) value_ = core::make_shared_json(core::record_to_json_value(*record_));
        return value_;
    }

    mutable std::shared_ptr<const nlohmann::json> value_;
    // The typed record a value was made as, until its JSON value is made
    // (kept after, shared by the handle's copies).
    std::shared_ptr<const core::CanonicalMachineData> record_;
    // The read of `value_` once made; copies of this handle share it, as
    // they share the value.
    mutable std::shared_ptr<const Result<core::CanonicalMachineData>> machine_;
};

}  // namespace kelm::pipeline::records
