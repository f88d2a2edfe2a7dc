// Log helpers of the probe servers: compose a log message from parts only when
// logging is on, so that a busy server pays nothing for its diagnostics when
// the log is off. Single-threaded, like the rest of vantrip.
#pragma once

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "vantrip/frontend/log.h"
#include "vantrip/frontend/settings.h"

// One entry with tag, operation and the concatenation of parts as message.
template <typename... Parts>
void server_log(const char *tag, const char *operation, const Parts &...parts) {
    if (!logging_enabled) return;
    std::ostringstream message;
    (message << ... << parts);
    write_log(tag, operation, message.str());
}

// A status entry: the text in the tag position, operation and message empty.
inline void server_log_status(const char *status) {
    if (logging_enabled) write_log(status, "", "");
}

// One console line made of parts, flushed at once: scripts read these lines
// while the server runs.
template <typename... Parts>
void server_console(const Parts &...parts) {
    (std::cout << ... << parts) << std::endl;
}

// A line on standard error for something a peer can repeat at will (a
// refused request, a connection closed over a cap). A flood must not become
// a flood of lines: at most kNoticeLinesPerSecond a second, the surplus
// counted and said in one line when the next second's first line comes.
constexpr int kNoticeLinesPerSecond = 20;

// Whether another notice line may go out now; says the surplus of the last
// second first. One count for the whole process (an inline function's
// statics are one object in every file).
inline bool server_notice_turn() {
    static long second = -1;
    static int lines = 0;
    static long unsaid = 0;
    const long now_s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    if (now_s != second) {
        if (unsaid > 0) std::cerr << unsaid << " more lines like these (not shown)" << std::endl;
        second = now_s;
        lines = 0;
        unsaid = 0;
    }
    if (lines >= kNoticeLinesPerSecond) {
        ++unsaid;
        return false;
    }
    ++lines;
    return true;
}

template <typename... Parts>
void server_notice(const Parts &...parts) {
    if (!server_notice_turn()) return;
    std::ostringstream line;
    (line << ... << parts);
    std::cerr << line.str() << std::endl;
}
