// nfq_delayer: holds the packets of one NFQUEUE queue for a fixed delay plus
// normally distributed jitter, then lets them go on, and logs every packet.
//
//   nfq_delayer --queue N --log FILE [--delay-us D] [--jitter-us J] [--seed S]
//               [--reorder] [--maxlen M]
//
// Without --reorder packets leave in the order they came (a packet whose own
// time is due waits for the one before it); with --reorder each leaves at its
// own time, so jitter larger than the packet spacing reorders them.
//
// Prints "ready queue N" once the queue is bound; SIGTERM or SIGINT releases
// what is held, writes the log and ends. The log is the lab's ground truth:
//   # nfq_delayer queue=N delay_us=D jitter_us=J seed=S reorder=0|1
//   <arrival index> <hold ns> <target ns> <proto> <port> <length> <word>
//   (one line per packet, in release order)
//   # summary packets=P queue_dropped=Q user_dropped=U enobufs=E realtime=0|1
// The hold is measured (verdict time less the time the packet was read); the
// target is the drawn delay. <port> is the destination port (ICMP: the type),
// <length> the transport payload's size, <word> the first 32-bit word of the transport payload as a
// signed number (the sequence number of a UDP test datagram; ICMP: the echo sequence).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    int queue = -1;
    int64_t delay_us = 0;
    int64_t jitter_us = 0;
    uint64_t seed = 1;
    bool reorder = false;
    uint32_t maxlen = 65536;
    std::string log_path;
};

// What the log keeps of one packet.
struct Entry {
    uint64_t index;
    int64_t hold_ns;
    int64_t target_ns;
    int proto;
    int port;
    int length;
    int32_t word;
};

struct Held {
    uint32_t id;
    uint64_t index;
    int64_t arrival_ns;
    int64_t due_ns;
    int proto;
    int port;
    int length;
    int32_t word;
};

struct LaterFirst {
    bool operator()(const Held &a, const Held &b) const {
        return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.index > b.index;
    }
};

struct State {
    Options opt;
    std::mt19937_64 rng;
    std::normal_distribution<double> jitter{0.0, 1.0};
    std::deque<Held> fifo;
    std::priority_queue<Held, std::vector<Held>, LaterFirst> heap;
    int64_t last_due_ns = 0;
    uint64_t next_index = 0;
    int64_t now_ns = 0;  // time of the read that delivered the current message
    std::vector<Entry> log;
    nfq_q_handle *qh = nullptr;
    uint64_t verdict_errors = 0;
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint16_t be16(const unsigned char *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
int32_t be32(const unsigned char *p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

// Protocol, port, payload size and first payload word of an IPv4 or IPv6
// packet (len bytes of it were copied); unknown parts stay 0.
void classify(const unsigned char *pkt, int len, Held &h) {
    h.proto = h.port = h.length = 0;
    h.word = 0;
    if (len < 1) return;
    int l4 = 0, ip_len = 0;
    if ((pkt[0] >> 4) == 4 && len >= 20) {
        h.proto = pkt[9];
        l4 = (pkt[0] & 0x0f) * 4;
        ip_len = be16(pkt + 2);
    } else if ((pkt[0] >> 4) == 6 && len >= 40) {
        h.proto = pkt[6];
        l4 = 40;
        ip_len = 40 + be16(pkt + 4);
    } else {
        return;
    }
    const unsigned char *t = pkt + l4;
    const int rest = len - l4;
    int header = 0;
    if (h.proto == IPPROTO_UDP && rest >= 8) {
        h.port = be16(t + 2);
        header = 8;
    } else if (h.proto == IPPROTO_TCP && rest >= 20) {
        h.port = be16(t + 2);
        header = (t[12] >> 4) * 4;
    } else if ((h.proto == IPPROTO_ICMP || h.proto == IPPROTO_ICMPV6) && rest >= 8) {
        h.port = t[0];
        h.word = be16(t + 6);
        h.length = ip_len - l4 - 8;
        return;
    } else {
        return;
    }
    h.length = ip_len - l4 - header;
    if (h.length < 0) h.length = 0;
    if (h.length >= 4 && rest >= header + 4) h.word = be32(t + header);
}

int on_packet(nfq_q_handle *, nfgenmsg *, nfq_data *nfa, void *data) {
    State &st = *static_cast<State *>(data);
    const nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (ph == nullptr) return 0;
    Held h{};
    h.id = ntohl(ph->packet_id);
    h.index = st.next_index++;
    h.arrival_ns = st.now_ns;
    unsigned char *payload = nullptr;
    const int len = nfq_get_payload(nfa, &payload);
    if (len > 0) classify(payload, len, h);
    int64_t hold_ns = st.opt.delay_us * 1000;
    if (st.opt.jitter_us > 0)
        hold_ns += int64_t(st.jitter(st.rng) * double(st.opt.jitter_us) * 1000.0);
    if (hold_ns < 0) hold_ns = 0;
    h.due_ns = h.arrival_ns + hold_ns;
    if (st.opt.reorder) {
        st.heap.push(h);
    } else {
        if (h.due_ns < st.last_due_ns) h.due_ns = st.last_due_ns;
        st.last_due_ns = h.due_ns;
        st.fifo.push_back(h);
    }
    return 0;
}

bool empty(const State &st) {
    return st.opt.reorder ? st.heap.empty() : st.fifo.empty();
}
const Held &front(const State &st) {
    return st.opt.reorder ? st.heap.top() : st.fifo.front();
}
void pop(State &st) {
    if (st.opt.reorder)
        st.heap.pop();
    else
        st.fifo.pop_front();
}

void release(State &st, const Held &h) {
    if (nfq_set_verdict(st.qh, h.id, NF_ACCEPT, 0, nullptr) < 0) ++st.verdict_errors;
    const int64_t now = mono_ns();
    st.log.push_back(Entry{h.index, now - h.arrival_ns, h.due_ns - h.arrival_ns, h.proto, h.port,
                           h.length, h.word});
}

// Releases every packet due by now (all of them when everything is true).
void release_due(State &st, bool everything) {
    while (!empty(st)) {
        const Held h = front(st);
        // A wake-up a microsecond early is the timer's grain, not a shorter hold.
        if (!everything && h.due_ns > mono_ns() + 1000) break;
        pop(st);
        release(st, h);
    }
}

// The kernel's drop counters of our queue: "queue_dropped user_dropped".
std::string queue_drops(int queue) {
    std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        long q = -1, portid, total, mode, range, qdrop = 0, udrop = 0;
        if (ss >> q >> portid >> total >> mode >> range >> qdrop >> udrop && q == queue)
            return "queue_dropped=" + std::to_string(qdrop) +
                   " user_dropped=" + std::to_string(udrop);
    }
    return "queue_dropped=? user_dropped=?";
}

bool parse(int argc, char **argv, Options &o) {
    static const option longopts[] = {{"queue", required_argument, nullptr, 'q'},
                                      {"delay-us", required_argument, nullptr, 'd'},
                                      {"jitter-us", required_argument, nullptr, 'j'},
                                      {"seed", required_argument, nullptr, 's'},
                                      {"reorder", no_argument, nullptr, 'r'},
                                      {"maxlen", required_argument, nullptr, 'm'},
                                      {"log", required_argument, nullptr, 'l'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case 'q':
                o.queue = std::atoi(optarg);
                break;
            case 'd':
                o.delay_us = std::atoll(optarg);
                break;
            case 'j':
                o.jitter_us = std::atoll(optarg);
                break;
            case 's':
                o.seed = std::strtoull(optarg, nullptr, 10);
                break;
            case 'r':
                o.reorder = true;
                break;
            case 'm':
                o.maxlen = uint32_t(std::atol(optarg));
                break;
            case 'l':
                o.log_path = optarg;
                break;
            default:
                return false;
        }
    }
    return o.queue >= 0 && o.queue <= 65535 && !o.log_path.empty() && o.delay_us >= 0 &&
           o.jitter_us >= 0 && optind == argc;
}

// Holds are only as exact as our wake-ups: take the CPU ahead of the
// programs under test when the system lets us.
bool go_realtime() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    mlockall(MCL_CURRENT | MCL_FUTURE);
    sched_param sp{};
    sp.sched_priority = 20;
    return sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
}

bool write_log(const State &st, const std::string &summary) {
    FILE *f = std::fopen(st.opt.log_path.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "# nfq_delayer queue=%d delay_us=%lld jitter_us=%lld seed=%llu reorder=%d\n",
                 st.opt.queue, (long long)st.opt.delay_us, (long long)st.opt.jitter_us,
                 (unsigned long long)st.opt.seed, st.opt.reorder ? 1 : 0);
    for (const Entry &e : st.log)
        std::fprintf(f, "%llu %lld %lld %d %d %d %d\n", (unsigned long long)e.index,
                     (long long)e.hold_ns, (long long)e.target_ns, e.proto, e.port, e.length,
                     e.word);
    std::fprintf(f, "# summary %s\n", summary.c_str());
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    State st;
    if (!parse(argc, argv, st.opt)) {
        std::fprintf(stderr,
                     "usage: nfq_delayer --queue N --log FILE [--delay-us D] [--jitter-us J] "
                     "[--seed S] [--reorder] [--maxlen M]\n");
        return 2;
    }
    st.rng.seed(st.opt.seed);
    st.log.reserve(1 << 20);

    sigset_t blocked, during_wait;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &during_wait);
    sigdelset(&during_wait, SIGTERM);
    sigdelset(&during_wait, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    nfq_handle *h = nfq_open();
    if (h == nullptr) {
        std::fprintf(stderr, "nfq_delayer: cannot open nfnetlink_queue: %s\n",
                     std::strerror(errno));
        return 1;
    }
    st.qh = nfq_create_queue(h, uint16_t(st.opt.queue), &on_packet, &st);
    if (st.qh == nullptr) {
        std::fprintf(stderr, "nfq_delayer: cannot bind queue %d: %s\n", st.opt.queue,
                     std::strerror(errno));
        nfq_close(h);
        return 1;
    }
    // Enough of each packet for the transport header and the first payload word.
    if (nfq_set_mode(st.qh, NFQNL_COPY_PACKET, 128) < 0 ||
        nfq_set_queue_maxlen(st.qh, st.opt.maxlen) < 0) {
        std::fprintf(stderr, "nfq_delayer: cannot configure queue %d\n", st.opt.queue);
        nfq_destroy_queue(st.qh);
        nfq_close(h);
        return 1;
    }
    const int fd = nfq_fd(h);
    const int rcvbuf = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const bool realtime = go_realtime();

    std::printf("ready queue %d\n", st.opt.queue);
    std::fflush(stdout);

    uint64_t enobufs = 0;
    std::vector<char> buf(1 << 16);
    while (!g_stop) {
        timespec timeout{0, 200000000};
        if (!empty(st)) {
            int64_t wait_ns = front(st).due_ns - mono_ns();
            if (wait_ns < 0) wait_ns = 0;
            timeout.tv_sec = time_t(wait_ns / 1000000000);
            timeout.tv_nsec = long(wait_ns % 1000000000);
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ppoll(&pfd, 1, &timeout, &during_wait);
        if (ready > 0) {
            for (;;) {
                const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == ENOBUFS) {
                        ++enobufs;
                        continue;
                    }
                    break;
                }
                st.now_ns = mono_ns();
                nfq_handle_packet(h, buf.data(), int(n));
            }
        }
        release_due(st, false);
    }
    release_due(st, true);

    const std::string summary = "packets=" + std::to_string(st.log.size()) + " " +
                                queue_drops(st.opt.queue) + " enobufs=" + std::to_string(enobufs) +
                                " verdict_errors=" + std::to_string(st.verdict_errors) +
                                " realtime=" + (realtime ? "1" : "0");
    nfq_destroy_queue(st.qh);
    nfq_close(h);
    if (!write_log(st, summary)) {
        std::fprintf(stderr, "nfq_delayer: cannot write %s: %s\n", st.opt.log_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("released %s\n", summary.c_str());
    return 0;
}
