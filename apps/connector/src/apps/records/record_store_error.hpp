// The failures of the app record store, each with the message callers show.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kelm::apps::records {

struct RecordStoreError {
    enum class Kind { NotFound, Conflict, Full, Invalid, Busy, Database };
    Kind kind = Kind::Database;
    // Conflict: the record's current revision.
    std::int64_t rev = 0;
    // Full: the collection's maximum.
    std::uint64_t max = 0;
    // Invalid: the message; Database: SQLite's text.
    std::string text;

    static RecordStoreError not_found() { return {Kind::NotFound, 0, 0, {}}; }
    static RecordStoreError conflict(std::int64_t rev) { return {Kind::Conflict, rev, 0, {}}; }
    static RecordStoreError full(std::uint64_t max) { return {Kind::Full, 0, max, {}}; }
    static RecordStoreError invalid(std::string message) { return {Kind::Invalid, 0, 0, std::move(message)}; }
    static RecordStoreError database(std::string message) { return {Kind::Database, 0, 0, std::move(message)}; }
    // Busy: the message (a search past its time or its share of connections).
    static RecordStoreError busy(std::string message) { return {Kind::Busy, 0, 0, std::move(message)}; }

    std::string message() const {
        switch (kind) {
            case Kind::NotFound: return "no such record";
            case Kind::Conflict: return fmt::format("the record was changed by someone else (now revision {})", rev);
            case Kind::Full: return fmt::format("the collection holds its maximum of {} records", max);
            case Kind::Invalid:
            case Kind::Busy: return text;
            case Kind::Database: break;
        }
        return "records database: " + text;
    }
};

}  // namespace kelm::apps::records
