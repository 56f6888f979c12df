// The UI's messages for the OpenClash adapter's errors.
#pragma once

#include <string>

#include "openclash/errors.h"

namespace service {

// The Chinese message shown for an OpenClash error: the controller's status for core_http, the
// refused call's message after the text of selections_apply, the context's own text for
// request_ended.
std::string openClashMessage(const openclash::Error& e);

}  // namespace service
