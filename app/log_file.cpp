#include "app/log_file.h"

#include "app/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

std::mutex g_log_m;
std::FILE* g_log = nullptr;
std::FILE* g_log2 = nullptr;

void log_sink(zk::LogLevel level, char const* text) {
  std::lock_guard lock(g_log_m);
  if (g_log == nullptr) return;
  // The stamp is taken inside the lock so that the file's times never run
  // backwards between lines of different threads.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[16] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  const char letter = "DIWE"[static_cast<unsigned>(level) & 3u];
  std::fprintf(g_log, "%s %c %s\n", stamp, letter, text);
  std::fflush(g_log);
  if (g_log2 != nullptr) {
    std::fprintf(g_log2, "%s %c %s\n", stamp, letter, text);
    std::fflush(g_log2);
  }
}

void open_log() {
  {
    std::lock_guard lock(g_log_m);
    const std::string main_path = tovarin::Settings::dir() + "/tovarin.log";
    g_log = std::fopen(main_path.c_str(), "a");
    // The second copy is the user's choice: its folder is never created here.
    if (char const* home = std::getenv("HOME")) {
      const std::string folder = std::string(home) + "/Tovarin";
      struct stat st{};
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        g_log2 = std::fopen((folder + "/tovarin.log").c_str(), "a");
      }
    }
  }
  zk::set_log_sink(log_sink);
  zk::logf(zk::kInfo, "Tovarin starting");
}
