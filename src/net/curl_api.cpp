#include "net/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace net {

namespace {

std::string dlerrorText() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

// Resolves `name` into `slot`; false (with `error` set) when the library lacks it.
template <class Fn>
bool resolve(void* lib, const char* name, Fn& slot, std::string& error) {
  dlerror();  // clear any earlier error, so that the one read below is this lookup's
  void* sym = dlsym(lib, name);
  if (!sym) {
    error = dlerrorText();
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

base::Result<const CurlApi*> load() {
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return base::err(dlerrorText());

  static CurlApi api;
  std::string error;
  bool ok = resolve(lib, "curl_global_init", api.global_init, error) &&
            resolve(lib, "curl_free", api.free, error) &&
            resolve(lib, "curl_easy_init", api.easy_init, error) &&
            resolve(lib, "curl_easy_cleanup", api.easy_cleanup, error) &&
            resolve(lib, "curl_easy_reset", api.easy_reset, error) &&
            resolve(lib, "curl_easy_setopt", api.easy_setopt, error) &&
            resolve(lib, "curl_easy_getinfo", api.easy_getinfo, error) &&
            resolve(lib, "curl_easy_strerror", api.easy_strerror, error) &&
            resolve(lib, "curl_multi_init", api.multi_init, error) &&
            resolve(lib, "curl_multi_cleanup", api.multi_cleanup, error) &&
            resolve(lib, "curl_multi_setopt", api.multi_setopt, error) &&
            resolve(lib, "curl_multi_add_handle", api.multi_add_handle, error) &&
            resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, error) &&
            resolve(lib, "curl_multi_perform", api.multi_perform, error) &&
            resolve(lib, "curl_multi_poll", api.multi_poll, error) &&
            resolve(lib, "curl_multi_wakeup", api.multi_wakeup, error) &&
            resolve(lib, "curl_multi_info_read", api.multi_info_read, error) &&
            resolve(lib, "curl_multi_strerror", api.multi_strerror, error) &&
            resolve(lib, "curl_share_init", api.share_init, error) &&
            resolve(lib, "curl_share_cleanup", api.share_cleanup, error) &&
            resolve(lib, "curl_share_setopt", api.share_setopt, error) &&
            resolve(lib, "curl_slist_append", api.slist_append, error) &&
            resolve(lib, "curl_slist_free_all", api.slist_free_all, error) &&
            resolve(lib, "curl_url", api.url, error) &&
            resolve(lib, "curl_url_cleanup", api.url_cleanup, error) &&
            resolve(lib, "curl_url_set", api.url_set, error) &&
            resolve(lib, "curl_url_get", api.url_get, error);
  if (!ok) {
    dlclose(lib);
    return base::err(error);
  }

  // Initialises curl's TLS backend (OpenSSL) among others. It runs before any other thread can
  // reach a curl function, since every caller waits for this load to finish.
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
