// Errors of the updates and self-upgrade subsystem: a code, plus the system's own text where the
// code stands for a failed system call.
//
// The texts of the package, worker and service-control codes are part of what this subsystem
// writes: the upgrade worker stores them as the reason of its "upgrade_error" operations-log
// record, so they live here (errorText) rather than with the HTTP answers.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace upgrade {

enum class ErrorCode {
  // Update check.
  manifest_invalid,      // the manifest, its release, version, title or notes are malformed
  manifest_unavailable,  // configuration, address, transport, status, envelope; the detail says which
  // Package download.
  download_url_invalid,       // the request for installUrl cannot be made
  download_transport,         // no answer arrived
  download_response_invalid,  // status not 200, or a declared length over the limit
  download_incomplete,        // the body broke off, or passed the limit
  checksum_mismatch,          // SHA-256 differs from installSha256
  // Package contents.
  not_gzip,                 // the gzip header is invalid
  unpack_failed,            // the tar stream could not be read
  forbidden_entry,          // a name, type or repetition that is not allowed
  unpacked_too_large,       // the declared sizes add up past the limit
  metadata_too_large,       // upgrade.json over 4096 bytes
  metadata_invalid,         // upgrade.json unreadable or not the metadata object
  compressed_data_invalid,  // the gzip stream after the tar end is damaged, or the limit was used up
  package_mismatch,         // format, architecture, version or a required file does not match
  program_not_elf,          // the program is not an ELF file
  program_arch_mismatch,    // the program is built for another machine
  unsupported_arch,         // the architecture is not one the check knows
  insufficient_space,       // not enough free space
  // Job control.
  upgrade_lock_held,        // another job holds the upgrade lock
  job_unfinished,           // the job file names a job that has not ended
  release_unverified,       // the manifest could not be read again, or names no release
  version_changed,          // the requested version is not the published one, or not newer
  release_not_installable,  // the release has no checked web-upgrade package
  job_id_failed,            // the random source failed
  job_save_failed,          // the job file could not be written
  worker_start_failed,      // the worker process could not be started
  // Worker and installation.
  non_regular_file,        // an installed or payload tree holds a link or special file
  service_control_failed,  // the init script failed or timed out
  invalid_service_action,  // service control called with neither "start" nor "stop"
  health_check_failed,     // the new version did not answer with its version
  program_check_failed,    // the unpacked program did not print the expected version
  worker_environment,      // not root, or the job path is not absolute
  lock_missing,            // descriptor 3 is not an open file
  job_unavailable,         // job file missing or not valid JSON
  job_invalid,             // job not for amd64, release not installable, or versions differ
  // System failures; the detail is the system's own text.
  file_operation,  // one operation on one file path (open, create, read, write, flush, stat, remove, mkdir)
  system,          // anything else (rename, file-system statistics, random source, ...)
};

struct Error {
  ErrorCode code = ErrorCode::system;
  std::string detail;  // the system's text for file_operation and system; may add context elsewhere

  Error() = default;
  Error(ErrorCode c, std::string d = {}) : code(c), detail(std::move(d)) {}  // NOLINT
};

// Success or an Error; a value or an Error.
using Status = base::BasicStatus<Error>;
template <class T>
using Result = base::Result<T, Error>;

// The error's text: the fixed message of its code, or the detail for the two system codes.
std::string errorText(const Error& e);

// The operations-log reason of a failed run: "filesystem_operation_failed" for a failed operation on
// one file path, otherwise errorText.
std::string upgradeErrorCategory(const Error& e);

// "op path: reason" for a failed system call on one path, as a file_operation error (uses errno).
Error fileError(const char* op, const std::string& path);
Error fileError(const char* op, const std::string& path, int errnum);

}  // namespace upgrade
