// GET /api/status, the endpoint probe run behind its cache, and the configuration every panel call
// starts from.
#include <thread>
#include <vector>

#include "base/platform.h"
#include "base/util.h"
#include "lumeta/settings.h"
#include "service/reply.h"
#include "service/server.h"

namespace service {

using remote_config::apiStatusSnapshot;

base::Result<remote_config::remoteConfigSnapshot> server::loadAPIConfiguration(const base::Context& ctx,
                                                                                bool forceRemote) {
  if (!endpoint.empty()) {
    if (apiConfig && apiConfig->configured()) {
      auto snap = apiConfig->configuration(ctx, forceRemote);
      if (snap) {
        snap->Endpoints = {endpoint};
        return std::move(snap).value();
      }
    }
    remote_config::remoteConfigSnapshot fixed;
    fixed.Endpoints = {endpoint};
    return fixed;
  }
  if (!apiConfig) return base::err(remote_config::kErrUnavailable);
  // The panel calls and the update check only tell success from failure; they see the code's name.
  auto snap = apiConfig->configuration(ctx, forceRemote);
  if (!snap) return base::err(snap.error().text());
  return std::move(snap).value();
}

void server::apiStatus(net::ResponseWriter& w, net::Request& r) {
  bool force = false;
  if (!r.rawQuery.empty()) {
    // Exactly one parameter "refresh" with exactly one value "1".
    auto pairs = base::split(r.rawQuery, '&');
    if (pairs.size() != 1 || r.query("refresh") != "1" || pairs[0].find('=') == std::string::npos ||
        !r.hasQuery("refresh"))
      return failure(w, 400, "状态检测参数无效");
    force = true;
  }
  auto snap = loadAPIStatusMode(r.ctx, force);
  if (!snap) return failure(w, 408, "API 状态检测超时，请重试");
  reply(w, 200, snap->toJSON());
}

apiStatusSnapshot server::probeAPIStatus(bool force) {
  apiStatusSnapshot snap;
  auto startWall = std::chrono::system_clock::now();
  snap.checked = std::chrono::steady_clock::now();
  snap.ClientVersion = base::buildVersion();
  snap.Configured = apiConfigured();
  snap.CheckedAt = base::timeText(startWall);
  auto config = loadAPIConfiguration(base::Context::background(), force);
  if (!config || config->Endpoints.empty()) return snap;
  const auto& endpoints = config->Endpoints;
  snap.Total = static_cast<int>(endpoints.size());
  snap.Endpoints.resize(endpoints.size());
  std::vector<std::thread> probes;
  probes.reserve(endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    probes.emplace_back([this, i, &endpoints, &snap] {
      auto start = std::chrono::system_clock::now();
      auto began = std::chrono::steady_clock::now();
      auto out = remote_config::probeAPIEndpoint(*client, endpoints[i], probeLimit);
      auto& slot = snap.Endpoints[i];
      slot.Index = static_cast<int>(i) + 1;
      slot.Reachable = out.reachable;
      slot.LatencyMS = base::millisSince(began);
      slot.Reason = out.reason;
      slot.StatusCode = out.status;
      recordAPIChildAttempt("api_probe", static_cast<int>(i), out.reason, out.status, start);
    });
  }
  for (auto& t : probes) t.join();
  for (const auto& e : snap.Endpoints) snap.Reachable += e.Reachable ? 1 : 0;
  snap.Percentage = remote_config::statusPercentage(snap.Reachable, snap.Total);
  snap.Level = remote_config::statusLevel(snap.Percentage);
  return snap;
}

}  // namespace service
