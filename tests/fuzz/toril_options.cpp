// toril's command line: the option parser and its checks over any words. The
// first byte picks the role the words follow (TCP client, UDP client, server,
// none); the rest, split at zero bytes, are the words. The parser must either
// return a record that holds together or refuse with status 1 and a message.
// Host names never reach a resolver: only numeric addresses are looked up.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/exit_trap.h"
#include "tests/fuzz/fuzz_support.h"
#include "toril/core/settings.h"

#undef exit

[[noreturn]] void fuzz_trapped_exit(int status) {
    throw fuzz::TrappedExit{status};
}

namespace {

bool numeric(const char *host) {
    unsigned char addr[16];
    return host && (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1);
}

}  // namespace

// The resolver, linked with --wrap: a name is never looked up on the network.
extern "C" int __real_getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **);
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                                  addrinfo **res) {
    if (node && !numeric(node)) return EAI_NONAME;
    return __real_getaddrinfo(node, service, hints, res);
}

extern "C" int __real_gethostbyname_r(const char *, hostent *, char *, size_t, hostent **, int *);
extern "C" int __wrap_gethostbyname_r(const char *name, hostent *entry, char *buf, size_t len,
                                      hostent **result, int *err) {
    if (!numeric(name)) {
        *result = nullptr;
        *err = HOST_NOT_FOUND;
        return 0;
    }
    return __real_gethostbyname_r(name, entry, buf, len, result, err);
}

namespace {

// What the rest of the program takes for granted in a record the checks let through.
void check_record(const thread_Settings &s) {
    FUZZ_CHECK(s.buf_len >= 1 && s.buf_len <= (1 << 30));
    FUZZ_CHECK(s.interval_mode != kInterval_Time || s.interval_usec >= 5000);
    FUZZ_CHECK((s.option_flags & OPT_TIME_MODE) || (s.test_flags & TEST_INFINITE) || s.amount > 0);
    FUZZ_CHECK(!(s.test_flags & TEST_HISTOGRAM) || s.histogram_binwidth >= 1);
    FUZZ_CHECK(s.num_report_structs >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<std::string> words = {"toril"};
    switch (data[0] % 4) {
        case 0:
            words.insert(words.end(), {"-c", "127.0.0.1"});
            break;
        case 1:
            words.insert(words.end(), {"-c", "127.0.0.1", "-u"});
            break;
        case 2:
            words.push_back("-s");
            break;
        default:
            break;
    }
    std::string word;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 1) words.push_back(word);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The parser's messages go to memory (a sanitizer's report still reaches
    // the real standard error, which it writes without stdio). A few refusals
    // are printed on standard output, so both streams are kept.
    char *text = nullptr;
    size_t text_len = 0;
    char *out_text = nullptr;
    size_t out_len = 0;
    FILE *const saved = stderr;
    FILE *const saved_out = stdout;
    stderr = open_memstream(&text, &text_len);
    stdout = open_memstream(&out_text, &out_len);
    FUZZ_CHECK(stderr != nullptr && stdout != nullptr);
    auto *s = new thread_Settings;
    Settings_Initialize(s);
    int status = -1;
    try {
        Settings_ParseCommandLine(static_cast<int>(words.size()), argv.data(), s);
    } catch (const fuzz::TrappedExit &e) {
        status = e.status;
    }
    fclose(stderr);
    fclose(stdout);
    stderr = saved;
    stdout = saved_out;
    if (status < 0) {
        check_record(*s);
    } else {
        // A refusal is status 1 with its reason, or 2 when a name the options
        // give (a bind address, a device) does not resolve.
        FUZZ_CHECK(status == 1 || status == 2);
        FUZZ_CHECK((text_len > 0 && text[text_len - 1] == '\n') ||
                   (out_len > 0 && out_text[out_len - 1] == '\n'));
    }
    free(text);
    free(out_text);
    Settings_Destroy(s);
    return 0;
}
