// The findings of one app definition check: errors refuse the definition,
// warnings only advise. The apps routes answer a refused save with the
// 422 body built here and an accepted one with its warnings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::apps {

struct Finding {
    std::string path;  // JSON path inside the definition, "" for the whole
    std::string message;
    bool operator==(const Finding&) const = default;
};

struct ValidationReport {
    // The first errors found; past these, errors are only counted, so that a
    // definition of many faults gets a report of bounded size.
    static constexpr std::size_t kListedErrors = 1000;
    std::vector<Finding> errors;
    std::size_t unlisted_errors = 0;
    std::vector<Finding> warnings;

    // A message the caller formatted; repeated findings are kept.
    void error(std::string path, std::string message);
    // A fixed message text, copied.
    void error_str(std::string_view path, std::string_view message);
    void warn(std::string path, std::string message);
    // A chart counting rows that also lists `y`.
    void warn_agg_count(std::string_view path);

    bool ok() const { return errors.empty(); }
    std::size_t error_count() const { return errors.size() + unlisted_errors; }
};

// Status of the reply to a refused definition.
inline constexpr int kInvalidDefinitionStatus = 422;

// [{message, path}, ...] in the order found.
nlohmann::json findings_json(const std::vector<Finding>& findings);
// {error: "the app definition is invalid ({} error(s))", errors, ok: false, warnings}.
nlohmann::json invalid_definition_body(const ValidationReport& report);
// {app: summary, ok: true, warnings}: the reply to an accepted save or publish.
nlohmann::json accepted_definition_body(const nlohmann::json& summary, const ValidationReport& report);

}  // namespace kelm::apps
