// The session services: CreateSession, ActivateSession (the client's
// signature and its login) and CloseSession.
#pragma once

#include <cstdint>
#include <vector>

#include "server/server_service_context.hpp"

namespace kelm::opcua::session_services {

std::vector<std::uint8_t> create_session(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> activate_session(ServiceContext& context, Decoder& d);
std::vector<std::uint8_t> close_session(ServiceContext& context, Decoder& d);

}  // namespace kelm::opcua::session_services
