#include "audit/export.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace audit {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

base::Result<std::string> deflateRaw(std::string_view content) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::err("deflate: initialisation failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(content.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(
        std::min<std::size_t>(out.size() - zs.total_out, std::numeric_limits<uInt>::max()));
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;  // no progress possible
  }
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::err("deflate: compression failed");
  out.resize(produced);
  return out;
}

}  // namespace

base::Result<std::string> zipSingleEntry(const std::string& name, std::string_view content) {
  // Plain ZIP fields are 32 bits wide and 0xffffffff means "see the ZIP64 record", which this
  // writer does not produce.
  constexpr std::uint64_t kMax = 0xfffffffeu;
  if (content.size() > kMax) return base::err("zip: content too large");
  if (name.size() > 0xffff) return base::err("zip: entry name too long");
  auto compressed = deflateRaw(content);
  if (!compressed) return base::err(compressed.error());
  const std::string& data = *compressed;
  if (data.size() > kMax || 30 + name.size() + data.size() > kMax) {
    return base::err("zip: archive too large");
  }
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()), content.size()));
  const auto csize = static_cast<std::uint32_t>(data.size());
  const auto usize = static_cast<std::uint32_t>(content.size());
  const auto nameLen = static_cast<std::uint32_t>(name.size());
  // UTF-8 flag when the name is not plain ASCII.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
  const std::uint32_t flags = ascii ? 0 : 0x0800;
  constexpr std::uint32_t kVersion = 20;  // 2.0: Deflate
  constexpr std::uint32_t kDeflate = 8;

  // The fields the local header and the central directory entry share, from the flags to the
  // extra field length.
  auto putEntryFields = [&](std::string& out) {
    put16(out, flags);
    put16(out, kDeflate);
    put16(out, 0);  // modification time
    put16(out, 0);  // modification date
    put32(out, crc);
    put32(out, csize);
    put32(out, usize);
    put16(out, nameLen);
    put16(out, 0);  // extra field length
  };

  std::string out;
  out.reserve(30 + name.size() + data.size() + 46 + name.size() + 22);
  // Local file header.
  put32(out, 0x04034b50);
  put16(out, kVersion);
  putEntryFields(out);
  out.append(name);
  out.append(data);
  // Central directory with its one entry.
  const auto cdOffset = static_cast<std::uint32_t>(out.size());
  put32(out, 0x02014b50);
  put16(out, kVersion);  // version made by
  put16(out, kVersion);  // version needed to extract
  putEntryFields(out);
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number start
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, 0);  // offset of the local header
  out.append(name);
  const auto cdSize = static_cast<std::uint32_t>(out.size() - cdOffset);
  // End of central directory.
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk with the central directory
  put16(out, 1);  // entries on this disk
  put16(out, 1);  // entries in total
  put32(out, cdSize);
  put32(out, cdOffset);
  put16(out, 0);  // comment length
  return out;
}

}  // namespace audit
