/*
 * Answers the application's questions to the system from environment variables, /proc and a
 * spawned child process. The own-path query and the opener command are shared state under one
 * mutex: callers copy them under the lock and run the copy after releasing it, so a slow query or
 * opener never holds up a setter. The time scale is a lone atomic, read afresh for each scaled
 * sleep.
 */
#include "app/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace tovarin::platform {
namespace {

std::mutex g_seam_mutex;
std::function<std::string()> g_own_path_query;
std::string g_open_command = "xdg-open";
std::atomic<double> g_time_scale{1.0};

std::string real_own_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // A full buffer may be a cut path; readlink does not tell.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  // readlink adds no terminating null, so the string is built from the returned length.
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::string own_path() {
  std::function<std::string()> query;
  {
    std::lock_guard lock(g_seam_mutex);
    query = g_own_path_query;
  }
  return query ? query() : real_own_path();
}

char const* home() {
  char const* home = std::getenv("HOME");
  return home != nullptr && home[0] != '\0' ? home : nullptr;
}

std::string app_support_dir(bool* relative) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* base = home();
  if (relative != nullptr) *relative = false;
  // A relative XDG_DATA_HOME such as "data" is passed over, since it would follow the current
  // folder.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Tovarin";
  if (base != nullptr) return std::string(base) + "/.local/share/Tovarin";
  if (relative != nullptr) *relative = true;
  return "./.local/share/Tovarin";
}

bool open_folder(std::string const& path) {
  std::string command;
  {
    std::lock_guard lock(g_seam_mutex);
    command = g_open_command;
  }
  // The path travels as one argument, so spaces in it need no quoting; the null ends the vector.
  std::vector<char*> argv{command.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, command.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  pid_t r;
  // A signal can interrupt the wait before the child ends; going on without a retry would leave it
  // unreaped.
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double time_scale() { return g_time_scale.load(); }

void sleep_scaled(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * time_scale()));
}

void exit_now(int status) { ::_exit(status); }

namespace testing {

void set_own_path(std::function<std::string()> query) {
  std::lock_guard lock(g_seam_mutex);
  g_own_path_query = std::move(query);
}

void set_open_command(std::string command) {
  std::lock_guard lock(g_seam_mutex);
  g_open_command = std::move(command);
}

void set_time_scale(double scale) { g_time_scale.store(scale); }

}  // namespace testing
}  // namespace tovarin::platform
