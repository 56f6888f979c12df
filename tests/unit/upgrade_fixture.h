// Small upgrade packages built in memory for the tests: ustar entries (with a PAX record for long
// names), gzip around them, and ELF headers for chosen machines.
#pragma once

#include <elf.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace upgrade_fixture {

// A tar member: name, contents, type flag ('0' regular file by default, '1' hard link, '2'
// symbolic link, '5' directory) and link target, which only fills the header's link field.
struct Entry {
  Entry(std::string n, std::string d, char t = '0', std::string l = {})
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  char type;
  std::string link;
};

// Writes width-1 zero-padded octal digits plus snprintf's NUL, so an 8-byte field holds 7 digits;
// a value too large is cut off rather than overflowing the field.
inline void putOctal(char* field, std::size_t width, std::uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

// One 512-byte ustar header block; names and link targets are cut to 100 bytes, so longer names
// must come in a PAX record before it.
inline std::string header(const std::string& name, std::uint64_t size, char type, const std::string& link) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  // Type '0' gets 0644, so the program entry's header carries 0644 too.
  putOctal(&h[100], 8, type == '2' || type == '5' ? 0755 : 0644);
  putOctal(&h[108], 8, 0);
  putOctal(&h[116], 8, 0);
  putOctal(&h[124], 12, size);
  putOctal(&h[136], 12, 1700000000);
  h[156] = type;
  std::memcpy(&h[157], link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  // The checksum counts its own eight bytes as spaces, so the field is blanked before summing.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// Pads to the next multiple of 512; the outer modulo adds nothing at an exact multiple, e.g. 512
// stays 512 while 513 grows to 1024.
inline void pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

// A tar stream; names over 100 bytes get a PAX "path" record first.
inline std::string tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.name.size() > 100) {
      std::string rec = " path=" + e.name + "\n";
      // The PAX length counts its own digits. A 130-byte name gives a 137-byte record; 137 + 3 =
      // 140, still three digits. When the digits carry over, e.g. 98 + 2 = 100, the total becomes
      // 101.
      std::size_t total = rec.size() + std::to_string(rec.size()).size();
      if (std::to_string(total).size() != std::to_string(rec.size()).size()) ++total;
      std::string body = std::to_string(total) + rec;
      out += header("PaxHeader", body.size(), 'x', "");
      out += body;
      pad(out);
    }
    out += header(e.name, e.data.size(), e.type, e.link);
    out += e.data;
    pad(out);
  }
  out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& data) {
  z_stream z{};
  // 16 + MAX_WBITS selects the gzip wrapper, with its CRC-32 and size trailer.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound plus a margin lets one Z_FINISH call compress everything, after which total_out is
  // the stream length.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An ELF header (and a little more) for a machine, class and byte order.
inline std::string elf(std::uint16_t machine, unsigned char cls = ELFCLASS64, unsigned char data = ELFDATA2LSB) {
  std::string h(sizeof(Elf64_Ehdr) + 64, '\0');
  std::memcpy(h.data(), ELFMAG, SELFMAG);
  h[EI_CLASS] = static_cast<char>(cls);
  h[EI_DATA] = static_cast<char>(data);
  h[EI_VERSION] = EV_CURRENT;
  h[16] = ET_EXEC;
  // e_machine follows the requested byte order, so a big-endian header still names the requested
  // machine.
  if (data == ELFDATA2LSB) {
    h[18] = static_cast<char>(machine & 0xff);
    h[19] = static_cast<char>(machine >> 8);
  } else {
    h[18] = static_cast<char>(machine >> 8);
    h[19] = static_cast<char>(machine & 0xff);
  }
  h[20] = EV_CURRENT;
  return h;
}

inline std::string metadata(const std::string& version, const std::string& arch = "amd64",
                            const std::string& format = "lumeta-business-v1") {
  return "{\"format\":\"" + format + "\",\"arch\":\"" + arch + "\",\"version\":\"" + version + "\"}";
}

// The entries of a well-formed package for `version` with an x86-64 program.
inline std::vector<Entry> goodEntries(const std::string& version, const std::string& program = elf(EM_X86_64)) {
  // upgrade.json comes first; tests edit element 0 and insert after it.
  return {
      {"upgrade.json", metadata(version)},
      {"usr/bin/lumeta-openclash", program},
      {"usr/share/lumeta-openclash/LICENSE", "licence text\n"},
      {"usr/share/lumeta-openclash/web/index.html", "<!doctype html><title>new</title>\n"},
      {"usr/share/lumeta-openclash/web/app.js", "console.log('new');\n"},
  };
}

}  // namespace upgrade_fixture
