// The grammar of a request head: pure, over byte views, no I/O.
//
// parseHead() reads a head that has come whole from top to bottom in one
// pass: the request line with its target and version, then the header lines
// up to the empty line that ends the head, into views of the head's own
// bytes; then the checks that need the whole head, in the order they must be
// made. checkRequestLine() is the same first step alone, for a request line
// that has come before the rest of its head: a bad one is answered without
// waiting for headers that may never come.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "http_server/rejection.hpp"
#include "http_server/request.hpp"

namespace http_server {

/// What parseHead() made of a head.
struct ParsedHead {
  Rejection rejection = Rejection::None;  // None: the request is accepted
  std::size_t length = 0;  // accepted: the head's bytes, up to and including its empty line
};

/// Parses the head at the front of `bytes`, which hold the whole of it: they
/// end with an empty line after the request line, the head's own or a later
/// one. The head ends with the first. Folded header lines are joined in
/// place, which is why the bytes are mutable. `headers` is the connection's
/// reusable header store: it is cleared, filled, and then viewed by
/// `request.headers`. BadRequest too when `bytes` hold no whole head.
ParsedHead parseHead(std::span<char> bytes, Request& request, std::vector<Header>& headers);

/// The verdict on `line`, a request line up to and including its line end,
/// before the rest of its head has come: Rejection::None when it is well
/// formed, BadRequest otherwise, as parseHead() would find it.
Rejection checkRequestLine(std::string_view line);

}  // namespace http_server
