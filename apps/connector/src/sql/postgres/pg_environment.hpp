// Keeps libpq's PG* environment variables out of the service's connections.
#pragma once

namespace kelm::postgres {

// libpq fills every setting a connection does not give from a PG* variable,
// and some of them (the password, hostaddr, date style, time zone, service)
// cannot be overridden by an explicit keyword. The configuration alone
// decides how the service connects, so any such variable present is taken
// out of the process environment: once at start, while the process has one
// thread and nobody else reads the environment, and again before each
// connection for a variable set since. Cheap when none is set: the
// environment is then only read.
void drop_libpq_environment();

}  // namespace kelm::postgres
