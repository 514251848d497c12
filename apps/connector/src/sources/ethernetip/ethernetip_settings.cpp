/*
 * Provides the explicit instantiations of reading and writing for a device and for the whole
 * section that the header declares extern; a line dropped here while its declaration stays can
 * leave callers with an undefined symbol at link time.
 */
#include "sources/ethernetip/ethernetip_settings.hpp"

namespace kelm::core {

template Result<sources::ethernetip::EthernetIpDevice> read_value<sources::ethernetip::EthernetIpDevice>(ValueSource&,
                                                                                                         NullPolicy);
template void write_value<sources::ethernetip::EthernetIpDevice>(JsonWriter&,
                                                                 const sources::ethernetip::EthernetIpDevice&);
template Result<sources::ethernetip::EthernetIpAdapterConfig> read_value<sources::ethernetip::EthernetIpAdapterConfig>(
    ValueSource&, NullPolicy);
template void write_value<sources::ethernetip::EthernetIpAdapterConfig>(
    JsonWriter&, const sources::ethernetip::EthernetIpAdapterConfig&);

}  // namespace kelm::core
