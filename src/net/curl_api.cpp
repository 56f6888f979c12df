#include "net/curl_api.h"

#include <dlfcn.h>

#include <string>

#include "base/crypto_api.h"
#include "base/dynamic_library.h"

namespace net {

namespace {

using base::dlerrorText;
using base::resolveSymbol;

base::Result<const CurlApi*> load() {
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return base::err(dlerrorText());

  static CurlApi api;
  std::string error;
  bool ok = resolveSymbol(lib, "curl_global_init", api.global_init, error) &&
            resolveSymbol(lib, "curl_free", api.free, error) &&
            resolveSymbol(lib, "curl_easy_init", api.easy_init, error) &&
            resolveSymbol(lib, "curl_easy_cleanup", api.easy_cleanup, error) &&
            resolveSymbol(lib, "curl_easy_reset", api.easy_reset, error) &&
            resolveSymbol(lib, "curl_easy_setopt", api.easy_setopt, error) &&
            resolveSymbol(lib, "curl_easy_getinfo", api.easy_getinfo, error) &&
            resolveSymbol(lib, "curl_easy_strerror", api.easy_strerror, error) &&
            resolveSymbol(lib, "curl_multi_init", api.multi_init, error) &&
            resolveSymbol(lib, "curl_multi_cleanup", api.multi_cleanup, error) &&
            resolveSymbol(lib, "curl_multi_setopt", api.multi_setopt, error) &&
            resolveSymbol(lib, "curl_multi_add_handle", api.multi_add_handle, error) &&
            resolveSymbol(lib, "curl_multi_remove_handle", api.multi_remove_handle, error) &&
            resolveSymbol(lib, "curl_multi_perform", api.multi_perform, error) &&
            resolveSymbol(lib, "curl_multi_poll", api.multi_poll, error) &&
            resolveSymbol(lib, "curl_multi_wakeup", api.multi_wakeup, error) &&
            resolveSymbol(lib, "curl_multi_info_read", api.multi_info_read, error) &&
            resolveSymbol(lib, "curl_multi_strerror", api.multi_strerror, error) &&
            resolveSymbol(lib, "curl_share_init", api.share_init, error) &&
            resolveSymbol(lib, "curl_share_cleanup", api.share_cleanup, error) &&
            resolveSymbol(lib, "curl_share_setopt", api.share_setopt, error) &&
            resolveSymbol(lib, "curl_slist_append", api.slist_append, error) &&
            resolveSymbol(lib, "curl_slist_free_all", api.slist_free_all, error) &&
            resolveSymbol(lib, "curl_url", api.url, error) &&
            resolveSymbol(lib, "curl_url_cleanup", api.url_cleanup, error) &&
            resolveSymbol(lib, "curl_url_set", api.url_set, error) &&
            resolveSymbol(lib, "curl_url_get", api.url_get, error);
  if (!ok) {
    dlclose(lib);
    return base::err(error);
  }

  // Initialises curl's TLS backend (OpenSSL) among others. It runs before any other thread can
  // reach a curl function, since every caller waits for this load to finish.
  // libcrypto is set up first, on the service's terms (no tear-down at exit), before curl
  // initialises it; a libcrypto that cannot be loaded is left to curl to report.
  (void)base::cryptoApi();
  CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    // The library stays loaded: a failed global init may leave parts of it set up.
    return base::err(std::string("curl_global_init failed: ") + api.easy_strerror(rc));
  }
  return static_cast<const CurlApi*>(&api);
}

}  // namespace

const base::Result<const CurlApi*>& curlApi() {
  // Never destroyed: clients that live in static storage may still ask for it while the process
  // exits.
  static const auto* outcome = new base::Result<const CurlApi*>(load());
  return *outcome;
}

}  // namespace net
