/*
 * Turns a path inside the build tree into an absolute one. The root is found once, by walking up
 * from this test's own executable. Each answer is kept in a map behind a mutex, so the pointer
 * returned for a name stays valid for the whole process.
 */
#include "tests/support/built_program.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace testsupport {
namespace {

// The nearest directory above the running executable that holds CMakeCache.txt.
std::string build_root() {
    char self[4096];
    // readlink does not add a terminating NUL, so the path is built from exactly n bytes; if the
    // link cannot be read, "." is used.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    std::string dir(self, static_cast<size_t>(n));
    for (;;) {
        const size_t slash = dir.find_last_of('/');
        // Climbing reaches "/" without finding CMakeCache.txt, so the current directory is used.
        if (slash == std::string::npos || slash == 0) return ".";
        dir.resize(slash);
        if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return dir;
    }
}

}  // namespace

const char *built_program(const char *relative) {
    if (!relative || !*relative) return "";
    static std::mutex mutex;
    static std::map<std::string, std::string> paths;
    static const std::string root = build_root();
    std::lock_guard<std::mutex> lock(mutex);
    // A map node never moves, so its c_str stays valid; the path is built only on the first
    // request for a name.
    std::string &path = paths[relative];
    if (path.empty()) path = root + "/" + relative;
    return path.c_str();
}

}  // namespace testsupport
