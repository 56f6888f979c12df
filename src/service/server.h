// The process-wide server: composition root, request pipeline and the shared state of every handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/session.h"
#include "audit/audit_log.h"
#include "base/context.h"
#include "net/http.h"
#include "net/http_client.h"
#include "openclash/openclash.h"
#include "profile/profile.h"
#include "remote_config/remote_config.h"
#include "remote_config/status.h"
#include "subscription_v2/glue.h"
#include "upgrade/updates.h"

namespace service {

// Wraps the response writer of one request so that its outcome can be recorded.
class auditResponse : public net::ResponseWriter {
 public:
  auditResponse(net::ResponseWriter& inner, std::string ev) : event(std::move(ev)), inner_(inner) {}
  net::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override;
  bool write(std::string_view data) override;
  bool writeShared(std::shared_ptr<const std::string> owner, std::string_view data) override;
  bool flush() override { return inner_.flush(); }

  int status = 0;
  std::string reason;
  std::string event;
  std::string target;

 private:
  net::ResponseWriter& inner_;
};

// The wrapper of the request when `w` is one, else null.
auditResponse* asAudit(net::ResponseWriter& w);

class server {
 public:
  // newServerWithRuntime: every field but `audit` and `luciOrigin`, which main sets afterwards.
  server(const std::string& apiBase, const std::string& webroot, const std::string& dataDir);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The entry of every request.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  // True for requests whose handling never waits for long (static files up to kInlineFileBytes,
  // the UI configuration): the HTTP server may run them on its I/O thread.
  bool servesInline(const net::Request& r) const;
  static constexpr long kInlineFileBytes = 1 << 20;

  // Operations log helpers.
  // Durations are measured from `start` to now (never negative).
  void stage(const base::Context& ctx, const std::string& event, const std::string& reason, int status,
             std::chrono::system_clock::time_point start);
  void recordAPIChildAttempt(const std::string& event, int index, const std::string& reason, int status,
                             std::chrono::system_clock::time_point start);
  std::vector<audit::RecentEntry> recentLogs();

  // Sessions and the router owner.
  std::optional<account::session> current(const net::Request& r);
  void revoke(const net::Request& r);
  base::Status bindOwner(const std::string& email);
  bool ownsRouter(const account::session& s);
  bool routerAccess(net::ResponseWriter& w, const net::Request& r);
  bool apiConfigured();
  // Issues a new session for a successful login that began at `start`; answers the request.
  void issueSession(net::ResponseWriter& w, const net::Request& r, account::session s,
                    std::chrono::system_clock::time_point start);

  // The endpoint list and gateway settings every panel call starts from.
  base::Result<remote_config::remoteConfigSnapshot> loadAPIConfiguration(const base::Context& ctx, bool forceRemote);
  // Cached or fresh endpoint status; the error is the context's when it ends first.
  base::Result<remote_config::apiStatusSnapshot> loadAPIStatusMode(const base::Context& ctx, bool force);
  remote_config::apiStatusSnapshot probeAPIStatus(bool force);

  // Secure-subscription operations (each reports whether the secure path ran).
  std::unique_ptr<subscription_v2::subscriptionV2Client> newSubscriptionV2Client();
  subscription_v2::secureAttempt<subscription_v2::subscriptionV2LoginOutcome> trySecureLogin(
      const base::Context& ctx, const remote_config::remoteConfigSnapshot& snap, const std::string& endpoint,
      const std::string& email, const std::string& password);
  subscription_v2::secureAttempt<std::string> trySubscriptionV2Profile(const base::Context& ctx,
                                                                       const remote_config::remoteConfigSnapshot& snap,
                                                                       const std::string& endpoint,
                                                                       const std::string& token,
                                                                       bool allowRegistration);
  subscription_v2::secureAttempt<base::json::Value> trySubscriptionV2Summary(
      const base::Context& ctx, const remote_config::remoteConfigSnapshot& snap, const std::string& endpoint,
      const std::string& token);
  subscription_v2::secureAttempt<bool> trySubscriptionV2Revoke(const base::Context& ctx,
                                                               const remote_config::remoteConfigSnapshot& snap,
                                                               const std::string& endpoint, const std::string& token);
  // Ends the account's secure sessions and revokes its device; records the outcome.
  void revokeSecureSession(const account::session& s);

  // Login attempts and the per-account queue of secure operations.
  bool allowLoginAttempt(std::chrono::steady_clock::time_point now);
  using releaseFunc = std::function<void()>;
  std::pair<std::optional<base::Context>, releaseFunc> enqueueSecureOperation(const std::string& email);
  // Runs a secure operation of `email` in the background, behind the account's earlier ones.
  void queueSecureInBackground(const std::string& email, std::function<void()> op);

  // One connectivity check of `site` through OpenClash's proxy port; records a stage.
  base::json::Value checkConnectivity(const base::Context& ctx, const std::string& site,
                                      const std::string& target);

  // The subscription profile's collaborators, and the core API's "sync" action (the error is the
  // message for the UI).
  profile::Collaborators profileCollaborators();
  base::Status syncProfile(const base::Context& ctx, const account::session& s);

  // Updates and self-upgrade (service/updates_glue.cpp).
  bool upgradeBusy();
  std::string upgradePath() const;
  // Marks a job whose worker died as "recovery_failed".
  void recoverUpgrade();
  // Checks for updates at once and every 30 minutes until `ctx` ends.
  void pollUpdates(const base::Context& ctx);

  // Fields (the shared state of every handler).
  std::mutex logExportMu;
  std::unique_ptr<audit::Log> audit;
  std::string endpoint;
  std::string webroot;
  std::string dataDir;
  std::string luciOrigin;
  std::unique_ptr<net::HttpClient> client;  // panel, configuration and gateway calls: 15 s, no redirects
  std::unique_ptr<net::HttpClient> profileClient;  // subscription downloads: public addresses only, 30 s
  std::unique_ptr<remote_config::remoteConfigManager> apiConfig;
  std::unique_ptr<openclash::openClash> core;
  std::unique_ptr<upgrade::updateManager> updates;
  // Deadline of the core API's POST actions (tests shorten it to reach the confirmation time-out).
  std::atomic<std::chrono::milliseconds> coreActionLimit{std::chrono::milliseconds(115000)};
  std::mutex operationMu;
  std::mutex statusMu;
  remote_config::apiStatusSnapshot statusCache;
  bool statusValid = false;
  std::optional<std::pair<base::Context, base::Context::CancelFunc>> statusRunning;  // completion signal
  bool statusForce = false;
  std::chrono::milliseconds probeLimit{10000};  // per endpoint probe
  std::mutex secureQueueMu;
  std::mutex mu;
  std::map<std::string, account::session> sessions;
  std::map<std::string, base::Context> secureQueues;  // account key -> signal of its latest operation
  std::vector<std::chrono::steady_clock::time_point> attempts;

 private:
  void handle(auditResponse& w, net::Request& r);
  void uiConfig(net::ResponseWriter& w, net::Request& r);
  void interaction(net::ResponseWriter& w, net::Request& r);
  void apiStatus(net::ResponseWriter& w, net::Request& r);
  void runAPIStatusProbe(base::Context signal, base::Context::CancelFunc fire, bool force);
  void exportLogs(net::ResponseWriter& w, net::Request& r);
  void sessionAPI(net::ResponseWriter& w, net::Request& r);
  void logout(net::ResponseWriter& w, net::Request& r);
  void login(net::ResponseWriter& w, net::Request& r);
  void coreAPI(net::ResponseWriter& w, net::Request& r);
  void settingsAPI(net::ResponseWriter& w, net::Request& r);
  void connectivityAPI(net::ResponseWriter& w, net::Request& r);
  void serveStatic(net::ResponseWriter& w, net::Request& r);
  void updatesAPI(net::ResponseWriter& w, net::Request& r);
  void upgradeAPI(net::ResponseWriter& w, net::Request& r);
  void upgradeStatusAPI(net::ResponseWriter& w, net::Request& r);
  upgrade::manifestSource updateManifestSource();
  std::unique_ptr<upgrade::updateManager> newUpdateManager();
  // The file under the web root for a request path; nullopt for hidden or escaping paths.
  std::optional<std::string> staticFilePath(const std::string& path) const;
  bool originAllowed(const net::Request& r) const;
};

}  // namespace service
