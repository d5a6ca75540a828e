// Pure text work on request paths: the canonical form the router compares
// against, the escaping of a redirect's Location, and HTML escaping for the
// redirect body. No allocation when nothing changes.
#pragma once

#include <string>
#include <string_view>

namespace http_server {

/// Whether `path` is canonical: it starts with "/" and has no empty segment
/// (a "//"), no "." and no ".." segment; only the last segment may be empty.
bool isCanonicalPath(std::string_view path);

/// The canonical form of a request path, still percent-encoded (escapes are
/// never decoded, so "%2e%2e" is an ordinary segment):
///   1. an empty path becomes "/", and "/" is put in front of a path without one;
///   2. each run of slashes becomes one slash;
///   3. each "." segment is removed;
///   4. each ".." segment is removed with the nearest remaining segment before
///      it that is not itself ".."; a ".." right after the root is removed alone;
///   5. a trailing "/" is put back when the path had one and the result is not "/".
/// Returns `path` itself when it is already canonical; otherwise writes the
/// canonical form into `scratch` (cleared first) and returns a view of it.
std::string_view canonicalPath(std::string_view path, std::string& scratch);

/// Appends `path` escaped for a Location header: valid percent-escapes are kept
/// as they are, letters, digits and -_.~$&+,/:;=@ are kept, and every other
/// byte becomes '%' and two upper-case hex digits.
void appendEscapedPath(std::string& out, std::string_view path);

/// Appends `text` with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace http_server
