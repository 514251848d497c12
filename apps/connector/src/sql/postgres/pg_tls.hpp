// TLS material of the PostgreSQL pool: the trust anchors and the client
// certificate and key, read and checked once when the pool is built and then
// kept in anonymous memory files that libpq opens by /proc/self/fd path, so
// no copy is left on disk and the files named in the configuration are not
// read again.
#pragma once

#include <memory>
#include <string>

#include "sql/postgres/pg_url_params.hpp"

namespace kelm::postgres {

// An anonymous in-memory file (memfd), readable by this process only, closed
// with its last holder.
class MemoryFile {
public:
    static Result<std::shared_ptr<MemoryFile>> create(std::string_view name, std::string_view bytes);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    // A path that opens the content afresh.
    const std::string& path() const { return path_; }

private:
    explicit MemoryFile(int fd);
    int fd_;
    std::string path_;
};

// A path that never names a file: libpq takes an empty setting as "use the
// default file under ~/.postgresql", so absent files are named by this.
inline constexpr const char* kNoFilePath = "/proc/self/fd/-1";

struct PgTlsMaterial {
    postgres::PostgresSslMode mode = postgres::PostgresSslMode::prefer;
    // Chain verification and whether the host name is compared; both off
    // means that any server certificate is accepted.
    bool verify_chain = false;
    bool verify_host = false;
    std::shared_ptr<MemoryFile> roots;
    std::shared_ptr<MemoryFile> client_cert;
    std::shared_ptr<MemoryFile> client_key;
};

// Reads the CA file (or takes the built-in roots) and the client pair as the
// mode needs them. `disable` reads nothing.
Result<PgTlsMaterial> build_tls_material(const PgTlsRequest& request);

}  // namespace kelm::postgres
