// Keeps libpq's PG* environment variables out of the service's connections.
#include "sql/postgres/pg_environment.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelm::postgres {

namespace {

// Every variable libpq 15 reads: those behind its keywords (from libpq
// itself) and those it reads on its own.
std::vector<std::string> libpq_variables() {
    // A set, because many of these names turn up again in libpq's own table below. The fixed list
    // also stands alone if libpq cannot supply that table.
    std::set<std::string> names = {"PGSERVICE",
                                   "PGSERVICEFILE",
                                   "PGSYSCONFDIR",
                                   "PGDATESTYLE",
                                   "PGTZ",
                                   "PGGEQO",
                                   "PGREALM",
                                   "PGHOSTADDR",
                                   "PGPASSWORD",
                                   "PGPASSFILE",
                                   "PGSSLCRLDIR",
                                   "PGREQUIREPEER",
                                   "PGSSLMODE",
                                   "PGHOST",
                                   "PGPORT",
                                   "PGUSER",
                                   "PGDATABASE",
                                   "PGOPTIONS",
                                   "PGAPPNAME",
                                   "PGCLIENTENCODING",
                                   "PGSSLSNI",
                                   "PGGSSENCMODE",
                                   "PGKRBSRVNAME",
                                   "PGGSSLIB",
                                   "PGSSLCERT",
                                   "PGSSLKEY",
                                   "PGSSLROOTCERT",
                                   "PGSSLCRL",
                                   "PGCONNECT_TIMEOUT",
                                   "PGTARGETSESSIONATTRS",
                                   "PGCHANNELBINDING"};
    // PQconndefaults returns null when memory runs out. Otherwise the array ends at an entry whose
    // keyword is null.
    if (PQconninfoOption* defaults = PQconndefaults()) {
        for (const PQconninfoOption* o = defaults; o->keyword; ++o) {
            // Options without an environment variable have a null envvar. The insert copies the
            // name into a string, so it outlives the free below.
            if (o->envvar) names.insert(o->envvar);
        }
        PQconninfoFree(defaults);
    }
    return {names.begin(), names.end()};
}

}  // namespace

// Must run before libpq starts a connection, since that is when libpq reads the variables;
// open_connection calls it first for that reason.
void drop_libpq_environment() {
    // Built once, on the first call, and reused: the names do not change, only whether they are
    // set.
    static const std::vector<std::string> names = libpq_variables();
    static std::mutex mu;
    // Orders the callers of this function among themselves only; code that reads the environment
    // elsewhere does not take this lock.
    std::lock_guard lock(mu);
    for (const auto& n : names) {
        // A variable set to an empty string is still found here and removed.
        if (std::getenv(n.c_str())) unsetenv(n.c_str());
    }
}

}  // namespace kelm::postgres
