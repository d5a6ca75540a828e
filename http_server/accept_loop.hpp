// The accept loop: it takes the connections that come to the listening
// socket and hands each to the next event loop in turn, and it backs off
// with a growing delay while accepting fails for the time being. It runs in
// the first event loop, as that loop's watcher of the listener: accepting
// never waits, and a process with one CPU is one thread.
#pragma once

#include <string>
#include <vector>

#include "http_server/connection.hpp"
#include "http_server/loops.hpp"

namespace http_server {

/// Accepts on `listener` in the first of `loops`, which have started,
/// handing connections out to `connections` (one per loop, in the same
/// order), running the first loop on the calling thread until accepting
/// fails for good. Then closes the
/// listener and returns the text of that failure, such as "accept tcp
/// [::]:10000: accept: Invalid argument". `optionsInherited`: accepted
/// connections already have their socket options from the listener.
/// `listenAddress` names the listener in the text of a failure to watch it,
/// which comes back at once: "listen tcp :10000: ...".
std::string acceptConnections(NativeSocket listener, Loops& loops, std::vector<Connections*> connections,
                              bool optionsInherited, const std::string& listenAddress);

}  // namespace http_server
