// Helpers for libraries loaded at run time with dlopen: the loader's error text and typed lookup.
#pragma once

#include <dlfcn.h>

#include <string>

namespace base {

// The loader's last error, or a generic text when it has none.
inline std::string dlerrorText() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

// Resolves `name` in `lib` into `slot`; false (with `error` set) when the library lacks it.
template <class Fn>
bool resolveSymbol(void* lib, const char* name, Fn& slot, std::string& error) {
  dlerror();  // clear any earlier error, so that the one read below is this lookup's
  void* sym = dlsym(lib, name);
  if (!sym) {
    error = dlerrorText();
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace base
