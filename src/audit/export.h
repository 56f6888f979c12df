// The export archive: a ZIP file with one Deflate-compressed entry.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace audit {

// A ZIP archive holding one Deflate-compressed entry with zero date and time fields.
base::Result<std::string> zipSingleEntry(const std::string& name, std::string_view content);

}  // namespace audit
