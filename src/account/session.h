// A browser session after a successful panel login.
#pragma once

#include <chrono>
#include <string>

namespace account {

struct session {
  std::string Email;
  std::string Endpoint;
  std::string Token;
  std::string AuthData;
  bool IsAdmin = false;
  bool SecureSubscription = false;
  std::chrono::system_clock::time_point Expires;
};

inline constexpr const char* kSessionCookie = "lumeta_session";
inline constexpr int kSessionSeconds = 43200;
inline constexpr size_t kMaxSessions = 128;

// Set-Cookie values for a new session and for deleting it.
std::string sessionCookie(const std::string& id, bool tls);
std::string logoutCookie(bool tls);

// The owner comparison.
// True when the trimmed owner text equals the trimmed e-mail under Unicode simple case folding.
bool ownerMatches(const std::string& ownerFileContent, const std::string& email);
// True when both texts are equal under Unicode simple case folding (no trimming).
bool sameUnderCaseFolding(const std::string& a, const std::string& b);

}  // namespace account
