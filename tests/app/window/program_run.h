#pragma once
// Starting a build of the program as a user would, for the window tests.

#include "tests/app/temp_home.h"
#include "tests/app/window/screenshot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovarin::test {

// Runs program with this process's environment changed by `changes` (a
// name mapped to nothing is removed), its standard output dropped and its
// standard error into err_path. tick(seconds since the start) runs every
// 10 ms while it goes; one still going after limit_s is killed (a safety net
// for a broken case, not a timing check). Gives the exit code, -1 after a
// signal, -100 when it could not start.
inline int run_program(std::string program, std::map<std::string, std::string> const& changes,
                       std::string const& err_path, double limit_s,
                       std::function<void(double)> const& tick = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto const& [k, v] : changes) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> flat;
  for (auto const& [k, v] : env) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -100;
  int status = 0;
  const double began = steady_s();
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (tick) tick(steady_s() - began);
    if (steady_s() - began > limit_s) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's log lines without their time stamps.
inline std::vector<std::string> log_lines(std::string const& path) {
  std::vector<std::string> out;
  for (auto const& line : lines_of(read_file(path))) out.push_back(line.size() > 11 ? line.substr(11) : line);
  return out;
}

}  // namespace tovarin::test
