// Updates and self-upgrade in the service: the update manager built from the server's
// collaborators, the handlers of "/api/updates", "/api/upgrade" and "/api/upgrade/status", and the
// UI's messages for the upgrade subsystem's errors.
#include <unistd.h>

#include "base/platform.h"
#include "base/util.h"
#include "lumeta/settings.h"
#include "service/reply.h"
#include "service/server.h"
#include "upgrade/job.h"
#include "upgrade/updates.h"

namespace service {

namespace {

// The status and message of a refused upgrade request.
std::pair<int, const char*> upgradeFailure(upgrade::ErrorCode code) {
  using upgrade::ErrorCode;
  switch (code) {
    case ErrorCode::upgrade_lock_held:
      return {409, "升级正在进行，请等待完成"};
    case ErrorCode::job_unfinished:
      return {409, "上次升级尚未结束，请查看升级状态"};
    case ErrorCode::release_unverified:
      return {502, "无法验证最新升级配置，请重试"};
    case ErrorCode::version_changed:
      return {409, "版本信息已变化，请重新检查更新"};
    case ErrorCode::release_not_installable:
      return {400, "此版本尚未发布经过校验的网页升级包"};
    case ErrorCode::job_id_failed:
      return {500, "升级任务创建失败"};
    case ErrorCode::job_save_failed:
      return {500, "升级状态保存失败"};
    default:
      return {500, "升级进程启动失败"};
  }
}

}  // namespace

std::string server::upgradePath() const { return upgrade::upgradeJobPath(dataDir); }

bool server::upgradeBusy() { return upgrade::upgradeBusy(upgradePath()); }

upgrade::manifestSource server::updateManifestSource() {
  upgrade::manifestSource src;
  src.configuration = [this](const base::Context& ctx, bool forceRemote) {
    return loadAPIConfiguration(ctx, forceRemote);
  };
  src.openEnvelope = [this](std::string_view doc) -> base::Result<std::string> {
    if (!apiConfig) return base::err(remote_config::kErrUnavailable);
    auto payload = apiConfig->openEnvelope(doc);
    if (!payload) return base::err(payload.error().text());
    return std::move(payload).value();
  };
  src.client = profileClient.get();
  src.marker = lumeta::settings::kPayloadMarker;
  return src;
}

std::unique_ptr<upgrade::updateManager> server::newUpdateManager() {
  return std::make_unique<upgrade::updateManager>(
      base::buildVersion(),
      [this](const base::Context& ctx, const std::string& key) {
        return upgrade::fetchLatestVersion(updateManifestSource(), ctx, key);
      },
      [this](const audit::Record& rec) {
        if (audit) audit->write(rec);
      });
}

void server::pollUpdates(const base::Context& ctx) { updates->pollUpdates(ctx); }

void server::recoverUpgrade() {
  upgrade::recoverUpgrade(
      upgradePath(), base::platformRoot(),
      [this](const base::Context& ctx, const std::string& event, const std::string& reason, int status,
             std::chrono::system_clock::time_point start) { stage(ctx, event, reason, status, start); });
}

void server::updatesAPI(net::ResponseWriter& w, net::Request& r) {
  if (!current(r)) {
    failure(w, 401, "请先登录");
    return;
  }
  if (r.method != "GET" && r.method != "POST") {
    failure(w, 405, "请求方法无效");
    return;
  }
  if (auto* a = asAudit(w)) {
    a->event = "version_check";
    a->target = r.method == "GET" ? "cached" : "manual";
  }
  if (r.method == "POST") updates->checkUpdate(r.ctx, true);
  reply(w, 200, upgrade::encodeStatus(updates->snapshot()));
}

void server::upgradeAPI(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    failure(w, 405, "请求方法无效");
    return;
  }
  if (!routerAccess(w, r)) return;
  std::unique_lock operation(operationMu, std::try_to_lock);
  if (!operation.owns_lock()) {
    failure(w, 409, "另一个操作正在执行");
    return;
  }
  if (::geteuid() != 0) {
    failure(w, 400, "网页升级仅支持路由器上的 root 服务");
    return;
  }
  auto form = decodeFormJSON(r, {{"version", 80}});
  if (!form) {
    failure(w, 400, "升级参数无效");
    return;
  }

  upgrade::upgradeStarter starter;
  starter.jobPath = upgradePath();
  starter.currentVersion = base::buildVersion();
  starter.auditPath = audit ? audit->path() : "";
  starter.latest = [this](const base::Context& ctx, const std::string& key) {
    return upgrade::fetchLatestVersion(updateManifestSource(), ctx, key);
  };
  starter.stage = [this](const base::Context& ctx, const std::string& event, const std::string& reason, int status,
                         std::chrono::system_clock::time_point start) { stage(ctx, event, reason, status, start); };
  auto progress = upgrade::startUpgrade(starter, r.ctx, formValue(*form, "version"));
  if (!progress) {
    base::logf("upgrade request refused: %s", upgrade::errorText(progress.error()).c_str());
    auto [status, message] = upgradeFailure(progress.error().code);
    failure(w, status, message);
    return;
  }
  reply(w, 202, upgrade::encodeProgress(*progress));
}

void server::upgradeStatusAPI(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") {
    failure(w, 405, "请求方法无效");
    return;
  }
  const std::string path = upgradePath();
  auto job = upgrade::readUpgrade(path);
  bool admitted = job && upgrade::jobHeaderMatches(r.headers.get("X-Lumeta-Upgrade"), job->id);
  if (!admitted) {
    auto s = current(r);
    admitted = s && ownsRouter(*s);
  }
  if (!admitted) {
    failure(w, 401, "请先登录");
    return;
  }
  if (job && !upgrade::finalPhase(job->phase)) {
    recoverUpgrade();
    job = upgrade::readUpgrade(path);
  }
  upgrade::upgradeProgress p;
  if (job) {
    p = *job;
  } else {
    p.phase = "idle";
  }
  reply(w, 200, upgrade::encodeProgress(p));
}

}  // namespace service
