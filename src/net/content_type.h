// Content types: by a file name's extension, and guessed from a body's first bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// The most bytes of a body that the guess looks at.
inline constexpr std::size_t kSniffLen = 512;

// Content type for a file name by its extension; empty when unknown.
std::string contentTypeByExtension(const std::string& name);

// Content type guessed from the first bytes of a body (at most kSniffLen are looked at): a few
// signatures (HTML, common images, PDF, archives), then "text/plain; charset=utf-8" for UTF-8
// text, else "application/octet-stream".
std::string detectContentType(std::string_view data);

// The guess for a prefix of at most kSniffLen bytes; `truncated` when the body goes on past it (a
// UTF-8 sequence cut at the end still counts as text).
std::string sniffContentType(std::string_view data, bool truncated);

}  // namespace net
