// Fuzz target for the upgrade package reader (gzip, tar headers and their extensions, metadata).
// Build: as upgrade_manifest_fuzz.cpp, with tests/fuzz/upgrade_package_fuzz.cpp.
// Run:   ./upgrade_package_fuzz -max_total_time=60 -max_len=65536
//
// Besides crashes it checks that nothing is ever written outside the destination directory: the
// destination lives in a parent directory that must hold nothing else afterwards.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "upgrade/package.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string parent = [] {
    std::string t = (fs::temp_directory_path() / "upgrade-package-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return t;
  }();
  const std::string archive = parent + ".tar.gz";
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const std::string dest = parent + "/payload";
  fs::create_directory(dest);
  (void)upgrade::unpackUpgrade(archive, dest, "amd64", "1.0.0");
  for (const auto& e : fs::directory_iterator(parent)) {
    if (e.path().filename() != "payload") std::abort();
  }
  fs::remove_all(dest);
  return 0;
}
