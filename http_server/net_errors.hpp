// The texts of the errors that end serving ("listen tcp :10000: bind: ...")
// and the classification of accept failures into skipped, temporary and fatal.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace http_server {

/// The operating system's message for `ec`, trailing CR and LF removed.
std::string systemMessage(const std::error_code& ec);

/// "<op> tcp <address>: <step>: <message>", or without "<step>: " when the
/// step is empty (a failure to register the socket for asynchronous I/O).
std::string netErrorText(std::string_view op, std::string_view address, std::string_view step,
                         const std::error_code& ec);

enum class AcceptFailure {
  Skip,       // the peer reset or vanished before accept: try again at once, silently
  Temporary,  // out of descriptors or buffer memory: log, back off, try again
  Fatal,      // anything else: serving ends
};

AcceptFailure classifyAcceptError(const std::error_code& ec);

/// The name of the system call that accepts connections on this platform
/// ("accept" where the server calls accept(2), "acceptex" on Windows).
std::string_view acceptStepName();

/// The retry delay after `previous` (in ms; 0 for the first failure in a row):
/// 5 ms, then doubled, capped at 1000 ms.
int nextAcceptDelayMs(int previousMs);

/// The delay as the retry notice prints it: "5ms" ... "640ms", then "1s".
std::string formatAcceptDelay(int delayMs);

}  // namespace http_server
