// The upgrade package: its download with the checksum computed while it is written, its unpacking
// under the path, size, metadata and ELF rules, and the free-space check.
//
// The package is a gzip-compressed tar archive whose entries are all regular files, named only
//   upgrade.json                                 metadata, read (at most 4096 bytes), never written
//   usr/bin/lumeta-openclash                     the program (mode 0755), required
//   usr/share/lumeta-openclash/LICENSE           optional (0644)
//   usr/share/lumeta-openclash/web/...           the web UI (0644); web/index.html required
// Nothing here touches the running installation: files go only below the destination directory
// given, which the caller removes on every outcome.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "net/http_client.h"
#include "upgrade/errors.h"
#include "upgrade/release.h"

namespace upgrade {

inline constexpr std::uint64_t kMaxPackageBytes = 33554432;        // downloaded package
inline constexpr std::uint64_t kMaxTarStreamBytes = 71303168;      // decompressed stream: less than this
inline constexpr std::uint64_t kMaxUnpackedBytes = 67108864;       // sum of declared entry sizes
inline constexpr std::size_t kMaxPackageEntries = 2048;
inline constexpr std::uint64_t kMaxMetadataBytes = 4096;

inline constexpr char kProgramEntry[] = "usr/bin/lumeta-openclash";
inline constexpr char kLicenseEntry[] = "usr/share/lumeta-openclash/LICENSE";
inline constexpr char kWebPrefix[] = "usr/share/lumeta-openclash/web/";
inline constexpr char kIndexEntry[] = "usr/share/lumeta-openclash/web/index.html";
inline constexpr char kMetadataEntry[] = "upgrade.json";

// Downloads release.installUrl with `client` into a new file at `destination` (created exclusively,
// mode 0600), hashing the bytes as they are written, and compares the digest with
// release.installSha256 without regard to case. A partial file is left for the caller to remove.
Status downloadUpgrade(const base::Context& ctx, const net::HttpClient& client, const std::string& destination,
                       const updateRelease& release);

// Checks and unpacks the package at `archive` below `destination` for `arch` ("amd64" or "arm64")
// and `version`. Returns the sum of the declared sizes of the accepted entries, metadata included.
// Reads the archive as a stream: only the metadata entry is held in memory.
Result<std::uint64_t> unpackUpgrade(const std::string& archive, const std::string& destination,
                                    const std::string& arch, const std::string& version);

// Fails with insufficient_space unless the file system holding `path` has at least `bytes`
// available to unprivileged users.
Status upgradeSpace(const std::string& path, std::uint64_t bytes);

// True for a name that is relative and already in clean form (no "." or ".." elements, no repeated
// or trailing "/"), without a backslash, and one of the accepted entry names.
bool acceptedEntryName(const std::string& name);

}  // namespace upgrade
