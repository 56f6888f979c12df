// libFuzzer target for the operations-log line reader. Besides not crashing, a decoded record must
// survive encoding: encode(decode(encode(decode(x)))) equals encode(decode(x)).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audit/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = audit::decodeRecord(line);
  if (!r) return 0;
  std::string once = audit::encodeRecord(*r);
  auto again = audit::decodeRecord(once);
  if (!again) std::abort();  // our own encoding must always read back
  if (audit::encodeRecord(*again) != once) std::abort();
  return 0;
}
