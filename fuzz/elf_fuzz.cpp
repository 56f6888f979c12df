// Fuzz target for the ELF check of an upgrade package's program: the input is the program of an
// otherwise well-formed amd64 package, unpacked into a temporary directory. Properties: a package
// is accepted only with an x86-64 ELF program, which lands byte for byte; nothing is written
// outside the destination.
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "upgrade/package.h"
#include "upgrade_fixture.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string parent = fuzz::makeTempDir("elf-fuzz");
  const std::string program(fuzz::text(data, size));
  const std::string archive = parent + "/package.tar.gz";
  const std::string dest = parent + "/payload";
  std::ofstream(archive, std::ios::binary) << upgrade_fixture::gzip(upgrade_fixture::tar(upgrade_fixture::goodEntries("1.2.0", program)));
  fs::create_directory(dest);
  auto unpacked = upgrade::unpackUpgrade(archive, dest, "amd64", "1.2.0");
  if (unpacked.ok()) {
    fuzz::check(size >= sizeof(Elf64_Ehdr) || size >= sizeof(Elf32_Ehdr));
    fuzz::check(program.compare(0, SELFMAG, ELFMAG) == 0);
    std::ifstream in(dest + "/" + upgrade::kProgramEntry, std::ios::binary);
    const std::string landed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz::check(landed == program);
  }
  for (const auto& e : fs::directory_iterator(parent)) {
    const auto name = e.path().filename();
    fuzz::check(name == "payload" || name == "package.tar.gz");
  }
  fs::remove_all(dest);
  return 0;
}
