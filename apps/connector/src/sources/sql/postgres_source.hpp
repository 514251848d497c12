// The PostgreSQL query source: configured or run-time queries whose rows
// become records, walked page by page along their cursor column.
#pragma once

#include <string>
#include <vector>

#include "sql/postgres/pg_pool.hpp"
#include "sources/sql/sql_query_state.hpp"

namespace kelm::sources::sql {

// A state whose saved cursor is loaded from the cursor store.
SqlQueryState make_postgres_query_state(postgres::PostgresQuery settings);

// One run of one query; never fails: a failure is one offline record.
// Records of cursor pages carry acknowledgements that move the saved cursor.
std::vector<AckedRecord> run_postgres_query(postgres::PgPool& pool, SqlQueryState& state, bool read_only,
                                            const SqlQueryLimits& limits = {});

class PostgresAdapter : public SourceAdapter {
public:
    // `read_only`: a source added at run time, whose query runs in a
    // READ ONLY transaction.
    PostgresAdapter(std::string name, std::vector<SqlQueryState> queries, postgres::PgPool pool, bool read_only,
                    SqlQueryLimits limits = {});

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
    std::vector<SqlQueryState> queries_;
    postgres::PgPool pool_;
    bool read_only_;
    SqlQueryLimits limits_;
};

}  // namespace kelm::sources::sql
