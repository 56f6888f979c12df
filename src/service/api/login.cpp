// Login and session handlers: POST /api/login (the attempt limiter, the secure gateway path with its
// per-account queue, the plain panel login, the session that a successful login opens),
// GET /api/session and POST /api/logout.
#include "base/json.h"
#include "base/util.h"
#include "base/platform.h"
#include "lumeta/settings.h"
#include "service/reply.h"
#include "service/server.h"

namespace service {

using base::json::Value;

namespace {

struct loginResult {
  std::string Token, AuthData;
  bool IsAdmin = false;
  bool SecureSubscription = false;
};

// Why a plain panel login failed; the record's reason is loginFailureCode().
enum class loginFailure { unavailable, rate_limited, credentials, invalid_response };

const char* loginFailureCode(loginFailure f) {
  switch (f) {
    case loginFailure::rate_limited:
      return "login_rate_limited";
    case loginFailure::credentials:
      return "login_credentials";
    case loginFailure::invalid_response:
      return "login_invalid_response";
    case loginFailure::unavailable:
      break;
  }
  return "login_unavailable";
}

// A plain panel login that failed at one endpoint: why, the status its record carries, and whether
// the next endpoint is tried.
struct legacyLoginError {
  loginFailure code = loginFailure::unavailable;
  int status = 502;
  bool retryable = false;
};

using legacyOutcome = base::Result<loginResult, legacyLoginError>;

std::string mediaType(const std::string& contentType) {
  auto semi = contentType.find(';');
  return base::toLowerASCII(base::trimSpace(contentType.substr(0, semi)));
}

void writeSecureLoginFailure(net::ResponseWriter& w, const std::string& code) {
  if (code == "ip_blocked") return failure(w, 403, "当前登录网络已被限制，请联系客服");
  if (code == "rate_limited") return failure(w, 429, "操作频繁，请稍后重试");
  if (code == "request_expired") return failure(w, 502, "路由器时间不准确，请校准后重试");
  if (code == "invalid_credentials") return failure(w, 401, "登录失败，请检查账号和密码");
  if (code == "device_limit_reached") return failure(w, 401, "安全设备数量已达上限，请联系客服");
  failure(w, 502, "安全登录服务返回异常，请稍后重试");
}

legacyOutcome legacyLoginAtEndpoint(const net::HttpClient& client, const base::Context& ctx,
                                    const std::string& endpoint, const std::string& email,
                                    const std::string& password) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = endpoint + "/api/v1/passport/auth/login";
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  req.body = "email=" + base::queryEscape(email) + "&password=" + base::queryEscape(password);
  req.maxBodyBytes = 1048576;
  auto res = client.send(ctx, req);
  if (!res) {
    if (res.kind() == net::HttpErrorKind::invalid_request)
      return legacyLoginError{loginFailure::unavailable, 502, false};
    if (res.kind() != net::HttpErrorKind::body_too_large) return legacyLoginError{loginFailure::unavailable, 502, true};
    // An over-long 200 answer is invalid data; other statuses cannot be told apart here.
    return legacyLoginError{loginFailure::invalid_response, 502, false};
  }
  int st = res->status;
  if (st == 429) return legacyLoginError{loginFailure::rate_limited, 429, false};
  if (st == 400 || st == 401 || st == 403 || st == 422) return legacyLoginError{loginFailure::credentials, st, false};
  if (st != 200) return legacyLoginError{loginFailure::unavailable, st, true};
  auto doc = base::json::parse(res->body);
  const Value* data = doc && doc->isObject() ? doc->find("data") : nullptr;
  const Value* token = data && data->isObject() ? data->find("token") : nullptr;
  const Value* auth = data && data->isObject() ? data->find("auth_data") : nullptr;
  const Value* admin = data && data->isObject() ? data->find("is_admin") : nullptr;
  bool typesOK = data && data->isObject() && (!token || token->isString() || token->isNull()) &&
                 (!auth || auth->isString() || auth->isNull());
  std::string tokenText = typesOK && token && token->isString() ? base::trimSpace(token->text()) : "";
  std::string authText = typesOK && auth && auth->isString() ? base::trimSpace(auth->text()) : "";
  if (!typesOK || tokenText.empty() || authText.empty())
    return legacyLoginError{loginFailure::invalid_response, 502, false};
  loginResult r;
  r.Token = tokenText;
  r.AuthData = authText;
  r.IsAdmin = admin && ((admin->isBool() && admin->boolean()) || (admin->isNumber() && admin->text() == "1") ||
                        (admin->isString() && admin->text() == "1"));
  return r;
}

}  // namespace

void server::login(net::ResponseWriter& w, net::Request& r) {
  if (!apiConfigured()) return failure(w, 503, "服务尚未配置，请联系管理员");
  if (mediaType(r.headers.get("Content-Type")) != "application/json") return failure(w, 415, "请求格式无效");

  // Strict body: one object with only "email" and "password" strings, at most 4096 bytes.
  const char* invalidBody = "请输入有效的账号和密码";
  if (r.bodyTooLarge || r.body.size() > 4096) return failure(w, 400, invalidBody);
  size_t consumed = 0;
  auto doc = base::json::parseFirst(r.body, &consumed);
  if (!doc || !base::json::onlyWhitespaceAfter(r.body, consumed)) return failure(w, 400, invalidBody);
  std::string email, password;
  if (!doc->isNull()) {
    if (!doc->isObject()) return failure(w, 400, invalidBody);
    for (const auto& m : doc->members()) {
      std::string* field = nullptr;
      if (base::equalFoldASCII(m.key, "email")) {
        field = &email;
      } else if (base::equalFoldASCII(m.key, "password")) {
        field = &password;
      } else {
        return failure(w, 400, invalidBody);
      }
      if (m.value.isNull()) continue;
      if (!m.value.isString()) return failure(w, 400, invalidBody);
      *field = m.value.text();
    }
  }
  email = base::trimSpace(email);
  if (email.empty() || password.empty()) return failure(w, 400, "请输入账号和密码");

  auto startWall = std::chrono::system_clock::now();
  if (!loginAttempts.allow(std::chrono::steady_clock::now())) {
    w.header().set("Retry-After", "60");
    return failure(w, 429, "操作频繁，请稍后重试");
  }

  auto config = loadAPIConfiguration(r.ctx, false);
  if (!config || config->Endpoints.empty()) {
    if (!apiConfigured()) return failure(w, 503, "服务尚未配置，请联系管理员");
    return failure(w, 502, "所有 API 节点均不可用，请稍后重试");
  }
  const auto& endpoints = config->Endpoints;

  std::optional<loginResult> result;
  std::string succeededAt;
  // The secure path holds the account's place in the queue until the handler returns.
  struct releaseGuard {
    subscription_v2::SecureQueue::ReleaseFunc f;
    ~releaseGuard() {
      if (f) f();
    }
  } guard;

  if (config->SubscriptionV2Active) {
    auto [previous, release] = secureQueue.enqueue(email);
    if (!subscription_v2::waitSecureOperation(r.ctx, previous, release)) return failure(w, 408, "安全登录等待超时，请重试");
    guard.f = release;
    bool fallBack = false;
    for (size_t i = 0; i < endpoints.size() && !result && !fallBack; ++i) {
      auto start = std::chrono::system_clock::now();
      auto attempt = secureGateway->trySecureLogin(r.ctx, *config, endpoints[i], email, password);
      if (!attempt.ran) {
        recordAPIChildAttempt("auth_secure_attempt", static_cast<int>(i), "legacy_fallback", 200, start);
        fallBack = true;
        break;
      }
      if (attempt.value) {
        recordAPIChildAttempt("auth_secure_attempt", static_cast<int>(i), "succeeded", 200, start);
        loginResult lr;
        lr.Token = attempt.value->Token;
        lr.AuthData = attempt.value->AuthData;
        lr.IsAdmin = attempt.value->IsAdmin;
        lr.SecureSubscription = attempt.value->SecureSubscription;
        result = lr;
        succeededAt = endpoints[i];
        break;
      }
      const auto& e = *attempt.error;
      std::string reason = e.Code.empty() ? subscription_v2::kErrorOfOtherKind : e.Code;
      int status = subscription_v2::subscriptionV2AuditStatus(e);
      recordAPIChildAttempt("auth_secure_attempt", static_cast<int>(i), reason, status, start);
      if (status == 429) return failure(w, 429, "操作频繁，请稍后重试");
      if (!subscription_v2::subscriptionV2Retryable(e)) return writeSecureLoginFailure(w, reason);
    }
    if (!result && !fallBack) return failure(w, 502, "所有安全登录节点均不可用，请稍后重试");
  }

  if (!result) {
    for (size_t i = 0; i < endpoints.size() && !result; ++i) {
      auto start = std::chrono::system_clock::now();
      auto out = legacyLoginAtEndpoint(*client, r.ctx, endpoints[i], email, password);
      if (out) {
        recordAPIChildAttempt("auth_api_attempt", static_cast<int>(i), "succeeded", 200, start);
        result = *out;
        succeededAt = endpoints[i];
        break;
      }
      const legacyLoginError& e = out.error();
      recordAPIChildAttempt("auth_api_attempt", static_cast<int>(i), loginFailureCode(e.code), e.status, start);
      if (e.code == loginFailure::rate_limited) return failure(w, 429, "操作频繁，请稍后重试");
      if (e.code == loginFailure::credentials) return failure(w, 401, "登录失败，请检查账号和密码");
      if (e.code == loginFailure::invalid_response) return failure(w, 502, "登录服务返回无效数据");
      if (!e.retryable) return failure(w, 502, "登录服务暂不可用");
    }
    if (!result) return failure(w, 502, "所有 API 节点均不可用，请稍后重试");
  }

  if (endpoint.empty() && apiConfig) {
    if (!apiConfig->rememberSuccessful(succeededAt) && apiConfig->record)
      apiConfig->record("api_config_preference", "last_successful", "write_failed", 500, std::chrono::milliseconds(0));
  }
  if (!bindOwner(email)) return failure(w, 500, "路由器管理账号保存失败");
  account::session s;
  s.Email = email;
  s.Endpoint = succeededAt;
  s.Token = result->Token;
  s.AuthData = result->AuthData;
  s.IsAdmin = result->IsAdmin;
  s.SecureSubscription = result->SecureSubscription;
  issueSession(w, r, std::move(s), startWall);
}


void server::sessionAPI(net::ResponseWriter& w, net::Request& r) {
  auto s = current(r);
  if (!s) {
    failure(w, 401, "请先登录");
    return;
  }
  Value v = Value::object();
  v.set("configured", apiConfigured());
  v.set("email", s->Email);
  v.set("routerAccess", ownsRouter(*s));
  v.set("runtime", "OpenClash");
  v.set("version", base::buildVersion());
  reply(w, 200, v);
}

void server::logout(net::ResponseWriter& w, net::Request& r) {
  auto s = current(r);
  revoke(r);
  // The owner leaving stops the node preparation core.
  if (s && ownsRouter(*s) && core) core->closePrepared();
  // A secure-subscription session's device is revoked in the background, behind the account's
  // earlier secure operations; the answer does not wait for it.
  if (s && s->SecureSubscription) {
    account::session copy = *s;
    secureQueue.runInBackground(copy.Email, [this, copy] { revokeSecureSession(copy); });
  }
  w.header().add("Set-Cookie", account::logoutCookie(r.tls));
  reply(w, 200, okValue());
}

void server::revokeSecureSession(const account::session& s) {
  sessions.eraseSecureSessionsOf(s.Email);
  auto start = std::chrono::system_clock::now();
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(20));
  auto config = loadAPIConfiguration(ctx, false);
  if (!config) {
    auto c = secureGateway->newSubscriptionV2Client();
    auto del = c->deleteCredential(s.Token);
    recordAPIChildAttempt("auth_secure_revoke", 0, del ? "secure_config_unavailable" : "secure_storage_unavailable",
                          502, start);
    cancel();
    return;
  }
  auto r = secureGateway->trySubscriptionV2Revoke(ctx, *config, s.Endpoint, s.Token);
  cancel();
  if (r.error) {
    recordAPIChildAttempt("auth_secure_revoke", 0, subscription_v2::subscriptionV2AuditReason(r.error),
                          subscription_v2::subscriptionV2AuditStatus(*r.error), start);
  } else if (r.ran) {
    recordAPIChildAttempt("auth_secure_revoke", 0, "succeeded", 200, start);
  } else {
    recordAPIChildAttempt("auth_secure_revoke", 0, "secure_config_unavailable", 502, start);
  }
}

}  // namespace service
