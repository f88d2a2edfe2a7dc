/*
 * Measures what peers ask of a server against the process-wide ServerLimits and keeps the
 * admission books. Limits_CheckRequest decodes a record's first read and refuses or notes a trim,
 * while Limits_CheckSending and Limits_Deadline_us change or bound the server's own run.
 * Admission_Enter, Admission_Start and Admission_Release share the hosts list and running_tests
 * under admission_mutex, with an AdmissionTicket counting the records of one test. Refusal and
 * trim lines pass through limit_line, which rate-limits them per monotonic second under its own
 * mutex, and their reasons can be copied into LimitNotes for a client notice.
 */
#include "toril/core/server_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/warn.h"
#include "toril/core/headers.h"
#include "toril/core/settings.h"

namespace {

ServerLimits limits;

// The address part of a peer (IPv4 inside IPv6 as IPv4), port left out.
struct AddrKey {
    uint8_t bytes[16];
    int len;
};

// Keys on the address alone, so connections from one host on different ports share an entry, and a
// v4-mapped IPv6 peer shares the plain IPv4 peer's entry. Any other family leaves len 0 and zero
// bytes, so all such peers fall under one key.
AddrKey key_of(const sockaddr_storage &peer) {
    AddrKey k{};
    if (peer.ss_family == AF_INET) {
        memcpy(k.bytes, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, 4);
        k.len = 4;
    } else if (peer.ss_family == AF_INET6) {
        const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            memcpy(k.bytes, a6.s6_addr + 12, 4);
            k.len = 4;
        } else {
            memcpy(k.bytes, a6.s6_addr, 16);
            k.len = 16;
        }
    }
    return k;
}

bool same_key(const AddrKey &a, const AddrKey &b) {
    return a.len == b.len && memcmp(a.bytes, b.bytes, static_cast<size_t>(a.len)) == 0;
}

struct HostPlaces {
    AddrKey key;
    int places;   // pending headers and running tests
    int streams;  // running tests
};

// admission_mutex guards hosts, running_tests and each ticket's refs and started; an entry leaves
// hosts when its places fall to zero in Admission_Release.
std::mutex admission_mutex;
std::vector<HostPlaces> hosts;
int running_tests = 0;

HostPlaces *find_locked(const AddrKey &k) {
    for (HostPlaces &h : hosts)
        if (same_key(h.key, k)) return &h;
    return nullptr;
}

// Lines about refused and trimmed requests: a flood must not become a flood
// of lines, so at most kLimitLinesPerSecond a second, the rest counted.
std::mutex lines_mutex;
int64_t lines_second = 0;
int lines_this_second = 0;
int lines_unsaid = 0;

void limit_line(const char *verb, const sockaddr_storage &peer, const char *what) {
    char text[INET6_ADDRSTRLEN];
    Limits_PeerText(peer, text, sizeof text);
    const int64_t second = clock_mono_us() / 1000000;
    std::lock_guard<std::mutex> lock(lines_mutex);
    // The count held back in an earlier second is printed by the first line of a later second,
    // before the window resets.
    if (second != lines_second) {
        if (lines_unsaid > 0)
            fprintf(stderr, "%d more requests refused or trimmed (not shown)\n", lines_unsaid);
        lines_second = second;
        lines_this_second = 0;
        lines_unsaid = 0;
    }
    if (lines_this_second >= kLimitLinesPerSecond) {
        ++lines_unsaid;
        return;
    }
    ++lines_this_second;
    fprintf(stderr, "%s test from %s: %s\n", verb, text, what);
    fflush(stderr);
}

bool is_udp(const thread_Settings *s) {
    return (s->option_flags & OPT_UDP) != 0;
}

// Appends what to a note, after "; " when it holds one already; cut to fit.
void add_note(char *note, const char *what) {
    // cap matches the LimitNotes buffers; snprintf cuts what to the room left and keeps the
    // terminator, so adding "3600 s asked, 600 allowed" to a note holding "x" gives "x; 3600 s
    // asked, 600 allowed".
    const size_t cap = kNoticeTextMax + 1;
    size_t used = strlen(note);
    if (used > 0 && used + 2 < cap) {
        memcpy(note + used, "; ", 2);
        used += 2;
        note[used] = '\0';
    }
    if (used + 1 < cap) snprintf(note + used, cap - used, "%s", what);
}

}  // namespace

// refs counts the records sharing the ticket; started records whether it also holds a running test
// and a stream, so release gives back just what was taken.
struct AdmissionTicket {
    AddrKey key;
    sockaddr_storage peer;
    int refs;
    bool started;
};

ServerLimits &server_limits() {
    return limits;
}

void Limits_PeerText(const sockaddr_storage &peer, char *text, size_t len) {
    text[0] = '\0';
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, text,
                  static_cast<socklen_t>(len));
    } else if (peer.ss_family == AF_INET6) {
        const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6))
            inet_ntop(AF_INET, a6.s6_addr + 12, text, static_cast<socklen_t>(len));
        else
            inet_ntop(AF_INET6, &a6, text, static_cast<socklen_t>(len));
    }
}

void Limits_Refused(const sockaddr_storage &peer, const char *what, LimitNotes *notes) {
    limit_line("refused", peer, what);
    if (notes && notes->refused[0] == '\0') add_note(notes->refused, what);
}

void Limits_Trimmed(const sockaddr_storage &peer, const char *what, LimitNotes *notes) {
    limit_line("trimmed", peer, what);
    if (notes) add_note(notes->trimmed, what);
}

bool Limits_CheckRequest(thread_Settings *record, LimitNotes *notes) {
    const bool udp = is_udp(record);
    // A missing first read, or one that does not decode to a v1 header, is let through unchecked.
    if (!record->buf || record->first_read_len <= 0) return true;
    ClientHdr h;
    if (hdr_client_read(reinterpret_cast<const uint8_t *>(record->buf), record->first_read_len, udp,
                        &h) != kHdr_Ok ||
        !h.has_v1)
        return true;  // nothing asked beyond receiving (or a bounceback message)
    char what[96];
    // Refusals are tried in the order streams, buffer, start delay; the first one over its limit
    // ends the check with a single line.
    if (h.threads > limits.max_streams) {
        snprintf(what, sizeof what, "%d streams asked, %d allowed", h.threads, limits.max_streams);
        Limits_Refused(record->peer, what, notes);
        return false;
    }
    if (h.buf_len > limits.max_buffer_bytes) {
        snprintf(what, sizeof what, "%d-byte buffer asked, %lld allowed", h.buf_len,
                 static_cast<long long>(limits.max_buffer_bytes));
        Limits_Refused(record->peer, what, notes);
        return false;
    }
    if (record->test_flags & TEST_TXSTART) {
        // txstart_sec is compared with the wall clock: a start 45 s ahead is refused against the
        // default 30.
        const int64_t ahead_s = record->txstart_sec - static_cast<int64_t>(time(nullptr));
        if (ahead_s > limits.max_start_delay_s) {
            snprintf(what, sizeof what, "start %lld s ahead, %lld allowed",
                     static_cast<long long>(ahead_s),
                     static_cast<long long>(limits.max_start_delay_s));
            Limits_Refused(record->peer, what, notes);
            return false;
        }
    }
    if (h.amount < 0) {
        // A negative amount asks for time in hundredths of a second: -360000 is 3600 s, a trim
        // against the default 600. The record stays as it is; the shorter run comes from
        // Limits_Deadline_us.
        const int64_t asked_s = -static_cast<int64_t>(h.amount) / 100;
        if (asked_s > limits.max_test_time_s) {
            snprintf(what, sizeof what, "%lld s asked, %lld allowed",
                     static_cast<long long>(asked_s),
                     static_cast<long long>(limits.max_test_time_s));
            Limits_Trimmed(record->peer, what, notes);
        }
    }
    return true;
}

void Limits_CheckSending(thread_Settings *c, LimitNotes *notes) {
    char what[96];
    // In time mode amount counts hundredths of a second, so the default 600 s caps it at 60000.
    const uint64_t max_amount = static_cast<uint64_t>(limits.max_test_time_s) * 100;
    if ((c->option_flags & OPT_TIME_MODE) && c->amount > max_amount) c->amount = max_amount;
    // TCP is paced by its own congestion control towards an address that
    // completed a handshake: capped only when the operator asks.
    if (!is_udp(c) && !limits.max_send_rate_given) return;
    const uint64_t max_bps = limits.max_send_rate_bps;
    // Packets per second become bits per second at buf_len bytes a packet: 1000 pps of 1470 bytes
    // is 11,760,000 bit/s, under the default 1 << 30. A buf_len of zero or below counts as one
    // byte.
    const uint64_t per_packet_bits = 8 * static_cast<uint64_t>(std::max(c->buf_len, 1));
    uint64_t asked_bps = c->rate;
    if (c->rate_units == kRate_PPS) asked_bps = c->rate * per_packet_bits;
    // A rate of zero gets no line of its own but still falls through to be set to the maximum.
    if (asked_bps != 0 && asked_bps <= max_bps) return;
    if (asked_bps != 0) {
        snprintf(what, sizeof what, "%llu bit/s asked, %llu allowed",
                 static_cast<unsigned long long>(asked_bps),
                 static_cast<unsigned long long>(max_bps));
        Limits_Trimmed(c->peer, what, notes);
    }
    c->rate_units = kRate_BW;
    c->rate = max_bps;
    c->option_flags |= OPT_RATE_SET;
}

int64_t Limits_Deadline_us(const thread_Settings *record, int64_t start_us) {
    // Time amounts are hundredths of a second, hence the factor 10000 to microseconds; a
    // byte-count test leaves asked_us at -1 and gets the full allowance.
    int64_t allowed_us = limits.max_test_time_s * 1000000;
    int64_t asked_us = -1;
    if (record->thread_mode == kMode_Server) {
        ClientHdr h;
        if (record->buf && record->first_read_len > 0 &&
            hdr_client_read(reinterpret_cast<const uint8_t *>(record->buf), record->first_read_len,
                            is_udp(record), &h) == kHdr_Ok &&
            h.has_v1 && h.amount < 0)
            asked_us = -static_cast<int64_t>(h.amount) * 10000;
    } else if (record->option_flags & OPT_TIME_MODE) {
        asked_us = static_cast<int64_t>(std::min<uint64_t>(record->amount, 1ULL << 40)) * 10000;
    }
    // 3600 s asked against 600 allowed ends at start plus 605 s; 20 s asked ends at start plus 25
    // s.
    if (asked_us >= 0) allowed_us = std::min(allowed_us, asked_us);
    // Room for the start, the end and a reverse test's two extra seconds.
    return start_us + allowed_us + 5000000;
}

AdmissionTicket *Admission_Enter(const sockaddr_storage &peer) {
    const AddrKey k = key_of(peer);
    std::lock_guard<std::mutex> lock(admission_mutex);
    HostPlaces *h = find_locked(k);
    // With the default 32, the 33rd place from one address is refused, and the refusal is kept in
    // no notes.
    if (h && h->places >= limits.max_per_host) {
        char what[96];
        snprintf(what, sizeof what, "%d connections from one address, %d allowed", h->places + 1,
                 limits.max_per_host);
        Limits_Refused(peer, what);
        return nullptr;
    }
    if (!h) {
        hosts.push_back(HostPlaces{k, 0, 0});
        h = &hosts.back();
    }
    ++h->places;
    return new AdmissionTicket{k, peer, 1, false};
}

bool Admission_Start(AdmissionTicket *t, LimitNotes *notes) {
    if (!t) return true;
    std::lock_guard<std::mutex> lock(admission_mutex);
    if (t->started) return true;
    HostPlaces *h = find_locked(t->key);
    char what[96];
    // A refusal here leaves the ticket pending, still holding its place until released.
    if (running_tests >= limits.max_tests) {
        snprintf(what, sizeof what, "%d tests running, %d allowed", running_tests,
                 limits.max_tests);
        Limits_Refused(t->peer, what, notes);
        return false;
    }
    if (h && h->streams >= limits.max_streams) {
        snprintf(what, sizeof what, "%d streams asked, %d allowed", h->streams + 1,
                 limits.max_streams);
        Limits_Refused(t->peer, what, notes);
        return false;
    }
    t->started = true;
    ++running_tests;
    if (h) ++h->streams;
    return true;
}

void Admission_Hold(AdmissionTicket *t) {
    if (!t) return;
    std::lock_guard<std::mutex> lock(admission_mutex);
    ++t->refs;
}

void Admission_Release(AdmissionTicket *t) {
    if (!t) return;
    std::lock_guard<std::mutex> lock(admission_mutex);
    // Other records of the test still hold the ticket, so nothing is given back yet.
    if (--t->refs > 0) return;
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
        if (!same_key(it->key, t->key)) continue;
        --it->places;
        if (t->started) --it->streams;
        if (it->places <= 0) hosts.erase(it);
        break;
    }
    if (t->started) --running_tests;
    delete t;
}

int Admission_RunningTests() {
    std::lock_guard<std::mutex> lock(admission_mutex);
    return running_tests;
}

int Admission_Places(const sockaddr_storage &peer) {
    const AddrKey k = key_of(peer);
    std::lock_guard<std::mutex> lock(admission_mutex);
    const HostPlaces *h = find_locked(k);
    return h ? h->places : 0;
}
