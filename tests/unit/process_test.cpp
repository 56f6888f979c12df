#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using base::Context;
using base::runCommand;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/process-test-" + std::to_string(::getpid()) + "-" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Reads a "0x..." bit mask line such as "SigBlk:\t0000000000004002" from /proc/<pid>/status text.
unsigned long long maskLine(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 16);
}

TEST(RunCommand, OutputAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    std::string text;  // output when ok, error when not
  } cases[] = {
      {{"sh", "-c", "printf 'a b\\n'; echo err >&2"}, true, "a b\n"},  // PATH lookup, stderr not read
      {{"sh", "-c", "echo partial; exit 3"}, false, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, false, "signal: killed"},
      {{"no-such-command-for-the-test"}, false, "executable file not found in $PATH"},
      {{"/nonexistent/dir/tool"}, false, "fork/exec /nonexistent/dir/tool"},
  };
  for (auto& c : cases) {
    auto r = runCommand(Context::background(), c.argv, 10s);
    ASSERT_EQ(r.ok(), c.ok) << c.argv.back() << ": " << r.error();
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_THAT(r.error(), HasSubstr(c.text));
    }
  }
}

TEST(RunCommand, LargeOutputIsReadWhileTheProcessRuns) {
  // More than a pipe buffer: the child would block forever if nobody read while waiting.
  auto r = runCommand(Context::background(), {"sh", "-c", "head -c 1000000 /dev/zero"}, 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 1000000u);
}

TEST(RunCommand, LimitKillsAndReapsTheProcess) {
  std::string pidFile = tempPath("limit.pid");
  auto r = runCommand(Context::background(), {"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 30"}, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "context deadline exceeded");
  pid_t pid = std::atoi(readFile(pidFile).c_str());
  ::unlink(pidFile.c_str());
  ASSERT_GT(pid, 0);
  // Killed and reaped: neither running nor a zombie.
  EXPECT_FALSE(processExists(pid));
}

TEST(RunCommand, CallerContextEndKillsTheProcess) {
  std::string pidFile = tempPath("cancel.pid");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the command has written its pid, so the kill hits a running process.
    for (int i = 0; i < 1000 && readFile(pidFile).empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = runCommand(ctx, {"sh", "-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                             "; exec sleep 30"},
                      110s);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "context canceled");
  pid_t pid = std::atoi(readFile(pidFile).c_str());
  ::unlink(pidFile.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processExists(pid));
}

TEST(RunCommand, EndedContextRunsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  std::string marker = tempPath("never");
  auto r = runCommand(ctx, {"touch", marker}, 10s);
  EXPECT_EQ(r.error(), "context canceled");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(RunCommand, DoesNotWaitForChildrenHoldingTheOutput) {
  // The background sleep keeps the output pipe open; the command itself has ended.
  auto r = runCommand(Context::background(), {"sh", "-c", "sleep 30 & echo $!"}, 60s);
  ASSERT_TRUE(r.ok()) << r.error();
  pid_t bg = std::atoi(r->c_str());
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(processExists(bg));  // returned while the holder still runs
  ::kill(bg, SIGKILL);
}

TEST(RunCommand, ChildGetsCleanSignalStateAndNoStrayDescriptors) {
  // The service blocks SIGINT/SIGTERM in every thread and ignores SIGPIPE.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::dup2(stray, 57), 57);

  auto status = runCommand(Context::background(), {"cat", "/proc/self/status"}, 10s);
  auto fds = runCommand(Context::background(), {"ls", "/proc/self/fd"}, 10s);
  auto term = runCommand(Context::background(), {"sh", "-c", "kill -TERM $$; echo survived"}, 10s);

  ::close(57);
  ::close(stray);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(maskLine(*status, "SigBlk"), 0u);
  EXPECT_EQ(maskLine(*status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
  ASSERT_TRUE(fds.ok()) << fds.error();
  std::istringstream list(*fds);
  std::string fd;
  while (list >> fd) EXPECT_LE(std::atoi(fd.c_str()), 3) << "descriptor " << fd << " leaked into the child";
  EXPECT_FALSE(term.ok());
  EXPECT_EQ(term.error(), "signal: terminated");
}

TEST(Process, OutputFileWaitAndSignal) {
  std::string log = tempPath("out.log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  base::SpawnOptions opts;
  opts.outputFd = fd;
  auto p = base::Process::start({"sh", "-c", "echo to-out; echo to-err >&2; exit 4"}, opts);
  ::close(fd);  // the caller keeps no handle of the log
  ASSERT_TRUE(p.ok()) << p.error();
  auto st = (*p)->wait();
  EXPECT_EQ(st.code, 4);
  EXPECT_EQ(readFile(log), "to-out\nto-err\n");
  (*p)->signal(SIGKILL);  // after reaping: no effect, and no other process is hit
  EXPECT_EQ((*p)->wait().code, 4);
  ::unlink(log.c_str());

  auto missing = base::Process::start({"/nonexistent/core"});
  EXPECT_FALSE(missing.ok());
}

TEST(Process, ConcurrentWaitersAndKill) {
  auto p = base::Process::start({"sleep", "30"});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE((*p)->tryWait().has_value());
  base::ExitStatus a, b;
  std::thread w1([&] { a = (*p)->wait(); });
  std::thread w2([&] { b = (*p)->wait(); });
  (*p)->signal(SIGKILL);
  w1.join();
  w2.join();
  EXPECT_EQ(a.signal, SIGKILL);
  EXPECT_EQ(b.signal, SIGKILL);
  EXPECT_FALSE(processExists((*p)->pid()));
}

TEST(Process, DestroyingARunningHandleKillsAndReaps) {
  pid_t pid;
  {
    auto p = base::Process::start({"sleep", "30"});
    ASSERT_TRUE(p.ok()) << p.error();
    pid = (*p)->pid();
  }
  EXPECT_FALSE(processExists(pid));
}

TEST(Process, NewSessionAndDescriptorThree) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  base::SpawnOptions opts;
  opts.newSession = true;
  opts.inheritFd3 = pipeFds[1];
  auto p = base::Process::start({"sh", "-c", "echo via-three >&3; exec sleep 30"}, opts);
  ::close(pipeFds[1]);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(::getsid((*p)->pid()), (*p)->pid());
  char buf[64] = {};
  ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "via-three\n");
  (*p)->signal(SIGKILL);
  EXPECT_EQ((*p)->wait().signal, SIGKILL);
}

TEST(Process, KillWithParentSurvivesTheStartingThread) {
  // The parent-death signal follows the thread that forked; request threads end while the core
  // must keep running.
  std::unique_ptr<base::Process> proc;
  std::thread starter([&] {
    base::SpawnOptions opts;
    opts.killWithParent = true;
    auto p = base::Process::start({"sleep", "30"}, opts);
    if (p.ok()) proc = std::move(*p);
  });
  starter.join();
  ASSERT_TRUE(proc);
  std::this_thread::sleep_for(100ms);  // give a wrongly bound death signal time to arrive
  proc->signal(SIGTERM);
  EXPECT_EQ(proc->wait().signal, SIGTERM);
}

TEST(ProcessDeathTest, KillWithParentEndsTheChildWithTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The orphaned child is handed to this process when its parent (the death-test child) ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The death-test child runs this body again in a process of its own: both sides name the file
  // after the test process.
  auto orphanFile = [](pid_t testProcess) { return "/tmp/process-test-orphan-" + std::to_string(testProcess); };
  std::string pidFile = orphanFile(::getpid());
  EXPECT_EXIT(
      {
        base::SpawnOptions opts;
        opts.killWithParent = true;
        auto p = base::Process::start({"sleep", "30"}, opts);
        if (!p.ok()) std::_Exit(2);
        std::ofstream(orphanFile(::getppid())) << (*p)->pid();
        std::_Exit(0);  // the handle's destructor does not run: the service dies
      },
      ::testing::ExitedWithCode(0), "");
  pid_t orphan = std::atoi(readFile(pidFile).c_str());
  ::unlink(pidFile.c_str());
  ASSERT_GT(orphan, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(orphan, &st, 0), orphan);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

}  // namespace
