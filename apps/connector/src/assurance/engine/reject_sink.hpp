// Where the engine hands the reject record of an unverified print.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kelm::assurance {

class RejectSink {
public:
    virtual ~RejectSink() = default;
    // Takes the record over; never fails and never waits for delivery.
    virtual void send(std::string route_key, nlohmann::json record) = 0;
};

}  // namespace kelm::assurance
