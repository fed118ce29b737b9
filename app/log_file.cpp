#include "app/log_file.h"

#include "app/platform.h"
#include "app/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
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
    bool relative = false;
    tovarin::platform::app_support_dir(&relative);
    const std::string folder = tovarin::Settings::dir();
    if (relative) {
      std::fprintf(stderr,
                   "tovarin: neither HOME nor XDG_DATA_HOME is set: settings and the log are kept in %s, below "
                   "the current folder\n",
                   folder.c_str());
    }
    g_log = std::fopen((folder + "/tovarin.log").c_str(), "a");
    // Without the log there is no other place to say it: settings will not
    // be kept either.
    if (g_log == nullptr) {
      std::string why = std::strerror(errno);
      std::error_code made;
      std::filesystem::create_directories(folder, made);
      if (made) why = made.message();  // the folder itself is the trouble
      std::fprintf(stderr, "tovarin: cannot write in the folder %s (%s): settings and the log are not kept\n",
                   folder.c_str(), why.c_str());
    }
    // The second copy is the user's choice: its folder is never created here.
    if (char const* home = tovarin::platform::home()) {
      const std::string copy_folder = std::string(home) + "/Tovarin";
      struct stat st{};
      if (::stat(copy_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        g_log2 = std::fopen((copy_folder + "/tovarin.log").c_str(), "a");
      }
    }
  }
  zk::set_log_sink(log_sink);
  zk::logf(zk::kInfo, "Tovarin starting");
}
