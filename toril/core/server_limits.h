// What a toril server grants the peers that ask it for tests.
//
// A server faces strangers: every test a header asks for is measured against
// the limits below (server options, process-wide, set once by the command
// line before any thread starts and only read afterwards). A request over a
// limit is refused or trimmed with one line on standard error:
//   "refused test from 198.18.0.20: 128 streams asked, 16 allowed"
//   "trimmed test from 198.18.0.20: 3600 s asked, 600 allowed"
// (at most kLimitLinesPerSecond such lines a second; a flood's surplus is
// counted and said in one line).
//
// Admission: every TCP connection and every first UDP datagram that starts a
// test takes a place among its address's places (pending headers and running
// tests, --max-per-host); a test that starts also takes one of the running
// tests (--max-tests) and of its address's streams (--max-streams). A place
// is held by an AdmissionTicket, shared by the records of one test (a copy of
// a record takes a reference, Settings_Destroy drops it) and given back when
// the last record of the test is gone. Any thread may call these.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "toril/core/notice.h"

struct thread_Settings;

struct ServerLimits {
    int64_t max_test_time_s = 600;
    uint64_t max_send_rate_bps = 1ULL << 30;  // 1G, as -b reads it  // UDP and connect-back traffic
    bool max_send_rate_given = false;         // also TCP on the peer's own connection
    int32_t max_streams = 16;
    int32_t max_tests = 64;
    int64_t max_start_delay_s = 30;
    int64_t max_buffer_bytes = 1 << 20;
    double header_timeout_s = 10;
    double idle_timeout_s = 60;
    int32_t max_per_host = 32;
    bool allow_l2 = false;
    bool unverified_peers = false;
};

constexpr int kLimitLinesPerSecond = 20;

// The process's limits (defaults until the command line changes them).
ServerLimits &server_limits();

// What one test was refused or trimmed for, kept for the notice to its
// client (notice.h): the refusal, and the trims joined by "; " (each cut to
// what the notice's text holds).
struct LimitNotes {
    char refused[kNoticeTextMax + 1] = "";
    char trimmed[kNoticeTextMax + 1] = "";
};

// The peer's address as text (no port), for the refusal lines.
void Limits_PeerText(const sockaddr_storage &peer, char *text, size_t len);

// "refused test from <peer>: <what>" / "trimmed test from <peer>: <what>";
// what is also kept in notes when given.
void Limits_Refused(const sockaddr_storage &peer, const char *what, LimitNotes *notes = nullptr);
void Limits_Trimmed(const sockaddr_storage &peer, const char *what, LimitNotes *notes = nullptr);

// Checks and trims what a decoded header asks of a server test (record
// filled by the header decoders). False (after the refusal line) when the
// test is refused; trims print their line and change the record. Both are
// kept in notes when given.
bool Limits_CheckRequest(thread_Settings *record, LimitNotes *notes = nullptr);

// Trims a sending record (the server's own traffic towards the peer): its
// duration, and its rate (UDP; TCP only when --max-send-rate was given).
void Limits_CheckSending(thread_Settings *sending, LimitNotes *notes = nullptr);

// The latest end of a server test on the monotonic clock (microseconds):
// start + the time it asked for (trimmed to --max-test-time) + a few seconds,
// or start + --max-test-time when it asked for a byte count. A receiving
// record reads what was asked from its header (still in buf when the test
// starts), a sending record from its amount.
int64_t Limits_Deadline_us(const thread_Settings *record, int64_t start_us);

struct AdmissionTicket;

// A place for a connection or first datagram from peer; null (after the
// refusal line) when its address holds --max-per-host places already.
AdmissionTicket *Admission_Enter(const sockaddr_storage &peer);
// The test of this ticket starts: a running test and a stream of its
// address. False (after the refusal line, kept in notes when given) when
// over --max-tests or --max-streams; the ticket then stays a pending place
// until released.
bool Admission_Start(AdmissionTicket *ticket, LimitNotes *notes = nullptr);
void Admission_Hold(AdmissionTicket *ticket);
void Admission_Release(AdmissionTicket *ticket);
// Figures for tests: running tests in all, places of one address.
int Admission_RunningTests();
int Admission_Places(const sockaddr_storage &peer);
