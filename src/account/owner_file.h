// The router owner: the file under the data directory that names the account managing this router.
#pragma once

#include <mutex>
#include <string>

#include "base/result.h"

namespace account {

// Thread-safe: bind() runs under mu_, so two first logins cannot both write the file.
class OwnerFile {
 public:
  explicit OwnerFile(std::string path) : path_(std::move(path)) {}
  // Writes the lower-cased, trimmed e-mail when there is no owner yet; an existing owner stays.
  base::Status bind(const std::string& email);
  // True when the owner file names `email` (see ownerMatches).
  bool owns(const std::string& email) const;

 private:
  const std::string path_;
  std::mutex mu_;  // serialises bind()
};

}  // namespace account
