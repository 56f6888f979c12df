// Small shared helpers: hex, base64url, secure random bytes, time text, the process logger, strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view text);

// RFC 4648 base64url; `pad` adds "=" padding. Decoding accepts exactly one form as asked.
std::string base64urlEncode(std::string_view bytes, bool pad = false);
std::optional<std::string> base64urlDecode(std::string_view text, bool padded = false);
std::string base64StdEncode(std::string_view bytes);

// `n` bytes from the kernel's secure random source (getrandom); an error when it fails.
Result<std::string> randomBytes(std::size_t n);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local UTC offset
// ("Z" when the local zone is UTC).
std::string timeText(std::chrono::system_clock::time_point t);
// Whole seconds, local offset.
std::string timeTextSeconds(std::chrono::system_clock::time_point t);
// Parses the RFC 3339 form; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseTimeText(std::string_view s);

// Whole milliseconds between two steady instants.
std::int64_t millisSince(std::chrono::steady_clock::time_point start);

// Process log: one line on standard error, prefixed "YYYY/MM/DD HH:MM:SS ".
void logLine(std::string_view line);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// ASCII case-insensitive equality; bytes outside A-Z/a-z compare as they are.
bool equalFoldASCII(std::string_view a, std::string_view b);
// The text in double quotes; '"' and '\\' are escaped with a reverse solidus, line feed, carriage
// return and tab as \n \r \t, other control bytes (and DEL) as \xHH; all other bytes pass as they are.
std::string quote(std::string_view s);

// Percent-encoding (upper-case hex). A path segment keeps the unreserved bytes (A-Z a-z 0-9 - . _ ~)
// and $ & + , : ; = @. A query component or form value keeps only the unreserved bytes and writes a
// space as "+".
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);

}  // namespace base
