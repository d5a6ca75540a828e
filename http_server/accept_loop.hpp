// The accept loop: it takes the connections that come to the listening
// socket, and it backs off with a growing delay while accepting fails for
// the time being. Where the system lets every loop watch the one listener
// and wakes one of them per connection (Poller::kListenerShared), every loop
// accepts for itself and serves what it took; elsewhere the first loop
// accepts and hands each connection to the next loop in turn. Accepting
// never waits, and a process with one CPU is one thread.
//
// However many loops accept, the process has one retry state: a failure in
// one loop (out of descriptors) is the process's, so one notice is written
// for it, the delays grow as for one loop, and every loop pauses until the
// delay is over. A failure for good closes the listener once, after every
// loop has stopped watching it, and stops the first loop.
#pragma once

#include <string>
#include <vector>

#include "http_server/connection.hpp"
#include "http_server/loops.hpp"

namespace http_server {

/// Accepts on `listener` in `loops`, which have started, serving
/// connections through `connections` (one per loop, in the same order), and
/// runs the first loop on the calling thread until accepting fails for
/// good. Then returns the text of that failure, such as "accept tcp
/// [::]:10000: accept: Invalid argument", with the listener closed.
/// `optionsInherited`: accepted connections already have their socket
/// options from the listener. `listenAddress` names the listener in the text
/// of a failure to watch it, which comes back at once: "listen tcp :10000: ...".
std::string acceptConnections(NativeSocket listener, Loops& loops, std::vector<Connections*> connections,
                              bool optionsInherited, const std::string& listenAddress);

}  // namespace http_server
