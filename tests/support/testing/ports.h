#ifndef VEKPLANE_TESTING_PORTS_H_
#define VEKPLANE_TESTING_PORTS_H_

namespace vekplane::testing {

// A TCP port nothing listens on now, for a program under test that must be
// told its port before it listens (a server that can bind port 0 and say
// which port it got does that instead). Drawn at random below the system's
// ephemeral range (ip_local_port_range), where neither bind(0) nor an
// outgoing connection ever lands, so between this check and the program's
// own bind only another explicit choice can take it.
int PickPort();

}  // namespace vekplane::testing

#endif  // VEKPLANE_TESTING_PORTS_H_
