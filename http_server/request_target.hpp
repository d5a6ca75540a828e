// The request-target of a request line: which of its four forms it takes,
// and the path and query it names, as views of the target. Pure, no I/O.
//
// The path stays percent-encoded (the router brings it into canonical form
// as sent); its escapes must be whole. The query is taken as sent.
#pragma once

#include <string_view>

#include "http_server/request.hpp"

namespace http_server {

/// Reads `target`, the request-target of a request line (not empty, with no
/// control byte or space in it), into `request`'s path, query,
/// asteriskTarget and authorityTarget, which must be empty and false. The
/// authority-form is taken only when `connect` (the method is CONNECT), the
/// origin-form, asterisk-form and absolute-form for every method. False when
/// the target is none of the forms it may take; what was written to
/// `request` then means nothing.
bool parseTarget(std::string_view target, bool connect, Request& request);

}  // namespace http_server
