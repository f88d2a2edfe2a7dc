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
// refused request, a connection closed over a cap): at most one line a
// second of each kind, with the number of lines held back since the last.
class throttled_notice {
  public:
    template <typename... Parts>
    void operator()(const Parts &...parts) {
        const auto now = std::chrono::steady_clock::now();
        if (printed_ && now - last_ < std::chrono::seconds(1)) {
            ++held_;
            return;
        }
        std::ostringstream line;
        (line << ... << parts);
        if (held_ > 0) line << " (and " << held_ << " more since the last such line)";
        std::cerr << line.str() << std::endl;
        printed_ = true;
        last_ = now;
        held_ = 0;
    }

  private:
    bool printed_ = false;
    std::chrono::steady_clock::time_point last_;
    long held_ = 0;
};
