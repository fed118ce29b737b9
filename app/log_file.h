#pragma once
// The application's log file: every line of zk::logf, stamped with the local
// time, in tovarin.log of the settings folder and, when the user made the
// folder ~/Tovarin, in a second copy there. The files are opened once and
// never closed, truncated or rotated.

#include "receiver/log.h"

#include <cstdio>
#include <mutex>

extern std::mutex g_log_m;   // the two handles and every write to them
extern std::FILE* g_log;     // settings folder + "/tovarin.log"
extern std::FILE* g_log2;    // $HOME/Tovarin/tovarin.log, only when that folder exists

// The receiver core's sink: one line "HH:MM:SS L text\n" to each open file,
// flushed at once. Writes nothing while the main file is not open.
void log_sink(zk::LogLevel level, char const* text);

// Start-up: opens the files, installs log_sink and logs "Tovarin starting".
void open_log();
