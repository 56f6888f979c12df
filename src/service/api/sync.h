// The subscription profile's place in the service: its collaborators taken from the server, and the
// UI's messages for its errors.
#pragma once

#include <string>

#include "profile/profile.h"

namespace service {

// The Chinese message shown for a profile error. The apply step's failure shows the message of
// OpenClash's error.
std::string profileMessage(const profile::Error& e);

}  // namespace service
