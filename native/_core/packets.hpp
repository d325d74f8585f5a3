// tavro._core's packet classes (packets.cpp): registers them on the module.
#ifndef TAVRO_CORE_PACKETS_HPP
#define TAVRO_CORE_PACKETS_HPP

#include <nanobind/nanobind.h>

namespace tavro_core {

// Adds PacketDecoder, PacketEncoder and PacketOptions to m.
void bindPackets(nanobind::module_& m);

}  // namespace tavro_core

#endif  // TAVRO_CORE_PACKETS_HPP
