#pragma once
// What the application needs of the operating system, in one place: its own
// executable path, the folder for its files, opening a folder for the user,
// ending the process at once, and the one time scale that every wait of the
// adapter handling goes through.

#include <functional>
#include <string>

namespace tovarin::platform {

// The running program's executable path, or "" when the system will not say
// (an error, an empty answer or one that does not fit 4096 bytes).
std::string own_path();

// The folder for settings.json and tovarin.log, not created here:
// $XDG_DATA_HOME/Tovarin when that is an absolute path, else
// $HOME/.local/share/Tovarin when HOME is set and not empty, else
// .local/share/Tovarin below the current folder (*relative set true then).
std::string app_support_dir(bool* relative = nullptr);

// $HOME, or null when it is unset or empty: an empty HOME would put the
// user's files at the root of the file system.
char const* home();

// Shows a folder to the user with the desktop's opener, run from an argument
// vector (never a shell) and waited for. True when it ran and exited with 0.
bool open_folder(std::string const& path);

// Multiplies every wait of the adapter-watch thread and of the USB 3 helper's
// parent; 1 in the program.
double time_scale();
void sleep_scaled(double seconds);

// Ends the process now: no exit handlers, no destructors.
[[noreturn]] void exit_now(int status);

// Seams for tests: a replacement for the own-path query (an empty function
// restores the real one), the opener command, and the time scale.
namespace testing {
void set_own_path(std::function<std::string()> query);
void set_open_command(std::string command);
void set_time_scale(double scale);
}  // namespace testing

}  // namespace tovarin::platform
