// The router slot of this build: only the health route, until the API
// router is wired in. Everything else is 404.
#pragma once

#include "http/service.hpp"

namespace kelm::startup {

class HealthService : public http::Service {
public:
    void on_head(http::Request& request, std::function<void(http::HeadDecision)> done) override;
    void handle(http::Request& request, std::function<void(http::Reply)> done) override;
};

}  // namespace kelm::startup
