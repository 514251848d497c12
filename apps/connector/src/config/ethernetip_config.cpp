/*
 * Instantiates the reader and writer templates for the EthernetIpDevice and
 * EthernetIpAdapterConfig records here, so that other translation units can link against these
 * definitions.
 */
#include "config/ethernetip_config.hpp"

namespace kelm::core {

template Result<config::EthernetIpDevice> read_value<config::EthernetIpDevice>(ValueSource&, NullPolicy);
template void write_value<config::EthernetIpDevice>(JsonWriter&, const config::EthernetIpDevice&);
template Result<config::EthernetIpAdapterConfig> read_value<config::EthernetIpAdapterConfig>(ValueSource&, NullPolicy);
template void write_value<config::EthernetIpAdapterConfig>(JsonWriter&, const config::EthernetIpAdapterConfig&);

}  // namespace kelm::core
