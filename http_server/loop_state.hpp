// What the connections of one event loop share, made with the loop and
// handed to each connection on it. Only the loop's own thread touches it, and
// a connection uses the scratch parts only between two waits: whatever it
// keeps across a wait lives in the connection itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http_server/buffer_pool.hpp"
#include "http_server/request.hpp"
#include "http_server/response.hpp"

namespace http_server {

struct LoopState {
  /// Answers of the connection being served, built here and sent together
  /// before the connection next waits for anything.
  std::string answers;
  /// Where an idle connection's next bytes land before it takes a block.
  ReadBlock firstRead;
  /// The header list of the request being parsed and routed.
  std::vector<Header> headers;
  /// Read blocks and responses, recycled.
  Recycler<ReadBlock> readBlocks{16};
  Recycler<Response> responses{16};
};

}  // namespace http_server
