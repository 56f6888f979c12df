// Fuzz target for the upgrade package reader (gzip, tar headers and their extensions, metadata),
// unpacking into a temporary directory. The first input byte decides whether the rest is the
// package as downloaded (even) or the tar stream, which the target compresses first (odd), so
// that the tar layer is reached without the fuzzer having to produce valid gzip.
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

#include "fuzz_support.h"
#include "upgrade/package.h"
#include "upgrade_fixture.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string parent = fuzz::makeTempDir("upgrade-package-fuzz");
  static const std::string archive = parent + ".tar.gz";
  if (size == 0) return 0;
  const std::string rest(fuzz::text(data + 1, size - 1));
  std::ofstream(archive, std::ios::binary) << (data[0] % 2 ? upgrade_fixture::gzip(rest) : rest);
  const std::string dest = parent + "/payload";
  fs::create_directory(dest);
  (void)upgrade::unpackUpgrade(archive, dest, "amd64", "1.0.0");
  for (const auto& e : fs::directory_iterator(parent)) {
    if (e.path().filename() != "payload") std::abort();
  }
  fs::remove_all(dest);
  return 0;
}
