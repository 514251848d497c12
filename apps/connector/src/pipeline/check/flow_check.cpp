/*
 * Adds issues and warnings to their lists without repeating an equal one, so a finding reported
 * twice shows once, in the place where it was first added.
 */
#include "pipeline/check/flow_check.hpp"

#include <algorithm>

namespace kelm::pipeline::check {

namespace {

template <class Finding>
void add_once(std::vector<Finding>& list, Finding finding) {
    // Compares whole findings with ==, so two that differ in any compared field both stay.
    if (std::find(list.begin(), list.end(), finding) == list.end()) list.push_back(std::move(finding));
}

}  // namespace

void add_issue(std::vector<FlowIssue>& list, FlowIssue finding) {
    add_once(list, std::move(finding));
}

void add_warning(std::vector<FlowWarning>& list, FlowWarning finding) {
    add_once(list, std::move(finding));
}

FlowCheckResult check_flow(const FlowDoc& doc, const FlowCheckEnv& env) {
    (void)doc;
    (void)env;
    return {};
}

}  // namespace kelm::pipeline::check
