// The browser sessions of logged-in accounts, and the limit on login attempts.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/session.h"

namespace account {

// Sessions by their cookie ID. Thread-safe: every member takes mu_.
class SessionStore {
 public:
  // The live session with this ID; an expired one is dropped and nullopt returned.
  std::optional<session> find(const std::string& id, std::chrono::system_clock::time_point now);
  void erase(const std::string& id);
  // Drops the sessions expired at `start`, then stores `s` under `id` (replacing `previousID`, when
  // given) with an expiry of kSessionSeconds from `start`. False, storing nothing, when kMaxSessions
  // are live.
  bool issue(const std::string& id, session s, const std::string& previousID,
             std::chrono::system_clock::time_point start);
  // Drops every secure-subscription session of the account `email`.
  void eraseSecureSessionsOf(const std::string& email);
  // Drops every session of the account `email` (compared under case folding), in every browser.
  void eraseSessionsOf(const std::string& email);

 private:
  std::mutex mu_;
  std::map<std::string, session> sessions_;  // guarded by mu_
};

// At most 10 login attempts in any 60 seconds, over all accounts. Thread-safe.
class LoginLimiter {
 public:
  // Counts an attempt at `now`; false (not counted) when the limit is reached.
  bool allow(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> attempts_;  // guarded by mu_
};

}  // namespace account
