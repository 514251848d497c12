// The ClickHouse query source over the ClickHouse HTTP interface: the
// exchange, one query's read with its cursor pages, and the adapter.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "sources/sql/sql_query_state.hpp"

namespace kelm::sources::sql {

struct ClickHouseRunOptions {
    // A source added at run time: the server is asked to refuse writes,
    // settings and table functions ("readonly=1"): under "readonly=2" a
    // query could have the server fetch url(), remote() or file() sources,
    // places the API refuses a run-time source.
    bool read_only = false;
    std::size_t page_rows = kCursorPageRows;
};

// One run of one query; never fails: a failure is one offline record. A
// request that fails after being sent is cancelled on the server through
// its query id.
std::vector<AckedRecord> run_clickhouse_query(const net::HttpClient& client, const postgres::ClickHouseConfig& section,
                                              SqlQueryState& state, const ClickHouseRunOptions& options = {});

class ClickHouseAdapter : public SourceAdapter {
public:
    ClickHouseAdapter(std::string name, postgres::ClickHouseConfig settings, std::vector<SqlQueryState> queries,
                      net::HttpClientRef client, ClickHouseRunOptions options = {});

    std::string name() const override { return name_; }
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override;
    Result<Records> read() override;
    Result<std::vector<AckedRecord>> read_or_poll(bool read_all) override;
    std::optional<std::string> schedule() const override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;

private:
    std::vector<AckedRecord> run(bool all);

    std::string name_;
    postgres::ClickHouseConfig settings_;
    std::vector<SqlQueryState> queries_;
    net::HttpClientRef client_;
    ClickHouseRunOptions options_;
};

}  // namespace kelm::sources::sql
