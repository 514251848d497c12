// What an app store operation refuses. The text is the message API and MCP
// callers show, and the one the definitions of a version report with.
#pragma once

#include <cstdint>
#include <string>

#include "apps/validation_report.hpp"

namespace kelm::apps {

struct AppStoreError {
    enum class Kind { NotFound, Stale, Invalid, SlugTaken, Persist };

    Kind kind = Kind::NotFound;
    // The app id (NotFound), the slug (SlugTaken) or the system's reason
    // (Persist).
    std::string text;
    // The entry's current revision (Stale).
    std::uint64_t current_rev = 0;
    // The findings (Invalid).
    ValidationReport report;

    static AppStoreError not_found(std::string id) { return {Kind::NotFound, std::move(id), 0, {}}; }
    static AppStoreError stale(std::uint64_t rev) { return {Kind::Stale, {}, rev, {}}; }
    static AppStoreError invalid(ValidationReport report) { return {Kind::Invalid, {}, 0, std::move(report)}; }
    static AppStoreError slug_taken(std::string slug) { return {Kind::SlugTaken, std::move(slug), 0, {}}; }
    static AppStoreError persist(std::string reason) { return {Kind::Persist, std::move(reason), 0, {}}; }

    std::string message() const;
};

}  // namespace kelm::apps
