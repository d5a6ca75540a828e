// Options every accepted connection gets: TCP no-delay and TCP keep-alive
// (15 s idle, 15 s between probes, 9 probes). Failures are ignored.
//
// Where the system copies these options from a listening socket to the
// connections it accepts (Linux), they are set once on the listener, which
// saves five system calls per connection.
#pragma once

#include "http_server/poller.hpp"

namespace http_server {

/// Sets the options on `listener`, a listening socket before it listens, when
/// the connections it accepts inherit them; true when every one was set, so
/// that accepted connections need nothing more.
bool setInheritedConnectionOptions(NativeSocket listener);

void applyConnectionOptions(NativeSocket socket);

}  // namespace http_server
