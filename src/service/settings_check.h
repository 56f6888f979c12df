// Checks of the command-line settings that name outside addresses.
#pragma once

#include <string>

namespace service {

// Empty, or an https URL with a host, without user information, query or fragment, and a path
// that is empty or "/".
bool validAPIBase(const std::string& text);
// Empty, or an http(s) URL with a host, without user information, query or fragment, and a path
// that is empty or "/".
bool validLuCIOrigin(const std::string& text);

}  // namespace service
