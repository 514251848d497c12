// What the node kinds' tests share: an engine handle that keeps what the
// nodes report through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pipeline/records/engine_handle.hpp"

namespace kelm::pipeline::records::testing {

struct HandleDouble : EngineHandle {
    std::vector<std::string> errors;
    // "{action} {node} {kind} {source} {machine} {message}" per report.
    std::vector<std::string> reports;
    std::size_t duplicates = 0;

    void record_node_error(std::string_view text) override { errors.emplace_back(text); }
    void report_failure(std::string_view action, std::string_view node_id, std::string_view kind,
                        std::string_view source, std::string_view machine_id, std::string_view message) override {
        reports.push_back(fmt::format("{} {} {} {} {} {}", action, node_id, kind, source, machine_id, message));
    }
    void count_duplicate() override { ++duplicates; }
};

}  // namespace kelm::pipeline::records::testing
