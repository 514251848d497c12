// The executor of the connection a request came in on, kept in the
// request's extensions. Work that waits for its reply without blocking (an
// ingest caller waiting for its record's acknowledgement) can wait there,
// beside the connection, instead of waking a thread of the service's pool
// on the way in and again on the way out.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace kelm::http {

struct ConnectionExecutor {
    boost::asio::any_io_executor executor;
};

}  // namespace kelm::http
