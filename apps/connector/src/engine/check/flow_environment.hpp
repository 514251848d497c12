// What a valid flow still needs from this connector: sink outputs that are
// open, printers and printer lines, lookup tables and their columns, sinks
// that can take business events. Each missing piece is a warning saying what
// will happen at run time; the flow is never refused for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::check {

// What is open to the flow's nodes.
struct OpenOutputs {
    // The sinks start-up built; hub and push count as available either way.
    sinks::SinkKinds sinks;
    // Whether `auth.trusted_proxies` names any peer: a webhook's
    // `client_ip_header` is believed only from those.
    bool trusted_proxies = false;
};

// What the printer registry answers, each question under its read lock.
class PrinterDirectory {
public:
    virtual ~PrinterDirectory() = default;
    // A printer of exactly this name is configured.
    virtual bool has_printer(std::string_view name) const = 0;
    // Some enabled printer's `line` is exactly this text.
    virtual bool has_enabled_printer_on_line(std::string_view line) const = 0;
};

// What the lookup store answers about a table.
class LookupTables {
public:
    virtual ~LookupTables() = default;
    // The table's column names; none when there is no such table; an error
    // when the store cannot tell.
    virtual Result<std::optional<std::vector<std::string>>> table_columns(std::string_view table) const = 0;
};

// Sink-kind warnings first, then printers, lookup tables, event-fed sinks
// and webhooks that can never be called, each in document order. Without a printer directory or a lookup
// store their warnings are left out.
std::vector<model::FlowWarning> flow_environment_warnings(const OpenOutputs& outputs, const model::FlowDoc& doc,
                                                          const PrinterDirectory* printers,
                                                          const LookupTables* lookups);

}  // namespace kelm::pipeline::check
