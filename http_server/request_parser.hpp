// Parsing a request head: pure, over byte views, no I/O.
//
// Once the head is whole (HeadScanner found its end), parseHead() takes the
// request line as the scanner read it and turns the header lines into a
// Request in straight-line steps, in the order the checks must be made. When
// the bytes that complete the request line hold the whole head, as they
// mostly do, parseWholeHead() reads it in one pass that finds its end on the
// way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "http_server/head_scanner.hpp"
#include "http_server/rejection.hpp"
#include "http_server/request.hpp"

namespace http_server {

/// Parses the complete head `head` (as found by HeadScanner, ending in the
/// empty line) whose request line the scanner read as `line`. Folded header
/// lines are joined in place, which is why the bytes are mutable. `headers`
/// is the connection's reusable header store: it is cleared, filled, and then
/// viewed by `request.headers`. Returns Rejection::None when the request is
/// accepted.
Rejection parseHead(std::span<char> head, const RequestLine& line, Request& request, std::vector<Header>& headers);

/// What parseWholeHead made of the bytes at hand.
struct WholeHead {
  std::size_t length = 0;  // the head's bytes, up to and including its empty line; 0: not read
  Rejection rejection = Rejection::None;
};

/// Parses the head at the front of `bytes`, the bytes at hand, whose request
/// line the scanner has just read as `line`, without looking for its end
/// first: when they end with a line end and hold the whole head within the
/// limit, with no folded line, the result is what the scanner and parseHead
/// would make of it. Otherwise its length is 0, `bytes` are as they were, and
/// the scanner has to find the end of the head.
WholeHead parseWholeHead(std::span<char> bytes, const RequestLine& line, Request& request, std::vector<Header>& headers);

/// The same for bytes that no scanner has seen: BadRequest unless they are
/// exactly one head whose request line is well formed.
Rejection parseHead(std::span<char> head, Request& request, std::vector<Header>& headers);

}  // namespace http_server
