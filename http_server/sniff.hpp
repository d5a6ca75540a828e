// Content-type detection from the first bytes of a body, in the manner of the
// MIME Sniffing Standard: the common signatures (HTML, XML, PDF, PostScript,
// images, audio, video, fonts, archives), then the text-or-binary rule.
#pragma once

#include <string_view>

namespace http_server {

/// The media type for `body`, judged on at most its first 512 bytes. Always a
/// valid Content-Type value; "text/plain; charset=utf-8" for plain text and
/// "application/octet-stream" when nothing else fits. The result is a static string.
std::string_view detectContentType(std::string_view body);

}  // namespace http_server
