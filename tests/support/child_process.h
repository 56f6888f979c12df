// Runs one test of the current test executable in a fresh process: for behaviour that only shows
// as the first thing a process does (which libraries it has loaded, for instance).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace lumeta_test {

struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs the test `test` (disabled ones included) of this executable with `extraEnv` ("NAME=value")
// added to, or replacing entries of, the environment; returns its exit status and output.
inline ChildRun runChild(const std::string& test, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> args = {"child", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env.emplace_back(entry);
  }
  std::vector<char*> cargs, cenv;  // built before fork: the child only calls async-signal-safe functions
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  ChildRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve("/proc/self/exe", cargs.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int ws = 0;
  if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
  return run;
}

inline void expectChildPassed(const ChildRun& run) {
  EXPECT_EQ(run.status, 0) << run.output;
  // A filter that matches nothing also exits with 0.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// A directory holding an unusable stand-in for a shared library, to be put first on the library
// search path of a child; `expected` is part of the loader's error text for it.
struct BrokenLibrary {
  std::string name;
  std::filesystem::path dir;
  std::string expected;
};

// Two stand-ins for the library `soname` under `under`: a file that is not a shared object, and a
// real shared object (zlib) that lacks the library's function `firstSymbol`.
inline std::vector<BrokenLibrary> makeBrokenLibraries(const std::filesystem::path& under, const std::string& soname,
                                                      const std::string& firstSymbol) {
  Dl_info zlib{};
  if (dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib) == 0 || !zlib.dli_fname) {
    ADD_FAILURE() << "cannot find zlib's file";
    return {};
  }
  std::vector<BrokenLibrary> out = {{"not a shared object", under / "not-elf", soname},
                                    {"a shared object without the library's functions", under / "other", firstSymbol}};
  for (const auto& lib : out) std::filesystem::create_directories(lib.dir);
  std::ofstream(out[0].dir / soname) << "not an ELF file";
  std::filesystem::copy_file(zlib.dli_fname, out[1].dir / soname, std::filesystem::copy_options::overwrite_existing);
  return out;
}

}  // namespace lumeta_test
