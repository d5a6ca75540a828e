#include "http_server/net_errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

namespace http_server {
namespace {

// Socket failures come in the system category: errno values on POSIX,
// Windows error codes on Windows.
bool isSystemError(const std::error_code& ec) { return ec.category() == std::system_category(); }

#if defined(_WIN32)

// The system's text for a Windows error code as UTF-8: in US English when the
// system has it, otherwise in the language of the system's own lookup order,
// and "winapi error #<code>" when it has none at all.
std::string platformMessage(const std::error_code& ec) {
  if (!isSystemError(ec)) return ec.message();
  const auto code = static_cast<DWORD>(ec.value());
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  constexpr DWORD kCapacity = 1024;
  wchar_t text[kCapacity];
  DWORD length = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                text, kCapacity, nullptr);
  if (length == 0) length = FormatMessageW(flags, nullptr, code, 0, text, kCapacity, nullptr);
  if (length == 0) return "winapi error #" + std::to_string(code);
  const int wide = static_cast<int>(length);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
  std::string message(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, wide, message.data(), bytes, nullptr, nullptr);
  return message;
}

// No accept failure is temporary here. A connection that was gone before
// its AcceptEx could take it is skipped: the peer's reset (WSAECONNRESET, or
// ERROR_NETNAME_DELETED as the completion's own code), a connection that the
// stack aborted, and one that is no longer connected (WSAENOTCONN, which
// Wine reports for a peer's reset). Everything else ends serving.
AcceptFailure platformAcceptFailure(const std::error_code& ec) {
  if (!isSystemError(ec)) return AcceptFailure::Fatal;
  switch (ec.value()) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case ERROR_NETNAME_DELETED:
      return AcceptFailure::Skip;
    default:
      return AcceptFailure::Fatal;
  }
}

constexpr std::string_view kAcceptStep = "acceptex";

#else

std::string platformMessage(const std::error_code& ec) { return ec.message(); }

// accept(2) reports a connection that died while queued (ECONNABORTED, EPROTO,
// ECONNRESET) and, on Linux, network errors already pending on the new socket;
// its manual asks for all of these to be treated like EAGAIN: try again at once.
constexpr std::array kSkippedAcceptErrors = {
    ECONNABORTED, ECONNRESET,  EPROTO,     EAGAIN,      EWOULDBLOCK, EINTR,
    ENETDOWN,     ENOPROTOOPT, EHOSTDOWN,  EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH,
#if defined(ENONET)
    ENONET,
#endif
};

// Exhausted descriptors or kernel memory may clear once other connections close.
constexpr std::array kTemporaryAcceptErrors = {EMFILE, ENFILE, ENOBUFS, ENOMEM};

bool contains(const auto& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// On POSIX the generic category carries errno values too.
AcceptFailure platformAcceptFailure(const std::error_code& ec) {
  if (!isSystemError(ec) && ec.category() != std::generic_category()) return AcceptFailure::Fatal;
  if (contains(kSkippedAcceptErrors, ec.value())) return AcceptFailure::Skip;
  if (contains(kTemporaryAcceptErrors, ec.value())) return AcceptFailure::Temporary;
  return AcceptFailure::Fatal;
}

constexpr std::string_view kAcceptStep = "accept";

#endif

constexpr int kFirstAcceptDelayMs = 5;
constexpr int kMaxAcceptDelayMs = 1000;

}  // namespace

std::string systemMessage(const std::error_code& ec) {
  std::string message = platformMessage(ec);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
    message.pop_back();
  }
  return message;
}

std::string netErrorText(std::string_view op, std::string_view address, std::string_view step,
                         const std::error_code& ec) {
  std::string text;
  text.append(op).append(" tcp ").append(address).append(": ");
  if (!step.empty()) text.append(step).append(": ");
  text.append(systemMessage(ec));
  return text;
}

AcceptFailure classifyAcceptError(const std::error_code& ec) { return platformAcceptFailure(ec); }

std::string_view acceptStepName() { return kAcceptStep; }

int nextAcceptDelayMs(int previousMs) {
  if (previousMs <= 0) return kFirstAcceptDelayMs;
  return previousMs >= kMaxAcceptDelayMs / 2 ? kMaxAcceptDelayMs : previousMs * 2;
}

// Whole milliseconds below a second; from a second up, seconds with the
// fraction's trailing zeros dropped ("1s", "1.5s"), as durations are printed.
std::string formatAcceptDelay(int delayMs) {
  if (delayMs < 1000) return std::to_string(delayMs) + "ms";
  std::string text = std::to_string(delayMs / 1000);
  if (const int millis = delayMs % 1000; millis != 0) {
    std::string fraction = std::to_string(1000 + millis).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text.append(".").append(fraction);
  }
  return text + "s";
}

}  // namespace http_server
