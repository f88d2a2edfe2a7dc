/*
 * Formats the plain-text and comma-separated lines of interval and final reports for TCP and UDP
 * traffic, for single streams, sums, counted sums and full-duplex pairs. Each output routine takes
 * a StreamStats, prints its column header through header_once the first time its flag is clear,
 * renders the Transfer and Bandwidth columns with transfer_texts, then passes them to one printf
 * format. Some routines then print histograms and extra lines, and every routine flushes stdout.
 * The column texts live in file-scope buffers that every routine overwrites, so each buffer must
 * be filled right before the printf that reads it, and only one line can be formatted at a time.
 * reporter_default_heading_flags presets most header flags, and when its argument is nonzero those
 * headers never print.
 */
#include "toril/reporting/report_format.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/sockaddr.h"
#include "common/units.h"
#include "toril/reporting/report.h"

// Each flag is 0 until header_once prints its header, then 1. Several routines share one flag, so
// the header prints once for all of them. reporter_default_heading_flags presets these twenty
// flags. The two trip-time flags below start at 0 and change only through header_once.
uint32_t __report_bw_print_done = 0;
uint32_t __report_client_bb_bw_print_done = 0;
uint32_t __report_sumcnt_bw_print_done = 0;
uint32_t __report_bw_jitter_loss_print_done = 0;
uint32_t __report_bw_read_enhanced_print_done = 0;
uint32_t __report_bw_read_enhanced_netpwr_print_done = 0;
uint32_t __report_bw_write_enhanced_print_done = 0;
uint32_t __report_write_enhanced_write_print_done = 0;
uint32_t __report_write_enhanced_isoch_print_done = 0;
uint32_t __report_bw_pps_enhanced_print_done = 0;
uint32_t __report_bw_pps_enhanced_isoch_print_done = 0;
uint32_t __report_frame_tcp_enhanced_print_done = 0;
uint32_t __report_sumcnt_bw_read_enhanced_print_done = 0;
uint32_t __report_sumcnt_bw_write_enhanced_print_done = 0;
uint32_t __report_udp_fullduplex_print_done = 0;
uint32_t __report_sumcnt_bw_jitter_loss_print_done = 0;
uint32_t __report_sumcnt_bw_pps_enhanced_print_done = 0;
uint32_t __report_burst_read_tcp_print_done = 0;
uint32_t __report_burst_write_tcp_print_done = 0;
uint32_t __report_bw_isoch_enhanced_netpwr_print_done = 0;
uint32_t __report_bw_jitter_loss_enhanced_triptime_print_done = 0;
uint32_t __report_bw_jitter_loss_enhanced_isoch_triptime_print_done = 0;

// clang-format off
const char report_bw_header[] = "[ ID] Interval       Transfer     Bandwidth\n";
// The leading %s is the transfer id prefix, followed by the interval bounds in seconds. The "%ss"
// pairs print the transfer_texts buffers, each followed by a literal 's' and, for bandwidth,
// "/sec".
const char report_bw_format[] = "%s%4.2f-%4.2f sec  %ss  %ss/sec\n";
const char report_bw_jitter_loss_header[] =
    "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams\n";
// The loss percentage uses %.2g, so for example 3 lost of 1000 prints as 0.3 and 25 of 100 prints
// as 25.
const char report_bw_jitter_loss_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %6.3f ms %ld/%ld (%.2g%%)\n";
const char report_bw_jitter_loss_enhanced_triptime_header[] =
    "[ ID] Interval        Transfer     Bandwidth        Jitter   Lost/Total  Latency avg/min/max/stdev PPS  Rx/inP  NetPwr\n";
const char report_bw_jitter_loss_enhanced_triptime_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %6.3f ms %ld/%ld (%.2g%%) %.3f/%.3f/%.3f/%.3f ms %.0f pps %s %s\n";
// This form keeps jitter, loss and packets per second but replaces the four latency values with
// dashes. udp_triptime_guard uses it when latency cannot be shown.
const char report_bw_jitter_loss_suppress_enhanced_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %6.3f ms %ld/%ld (%.2g%%) -/-/-/- ms %.0f pps\n";
const char report_bw_read_enhanced_header[] =
    "[ ID] Interval        Transfer    Bandwidth       Reads=Dist\n";
// The count of reads is followed by the eight read-size bins, which are s->read.bins[0..7].
const char report_bw_read_enhanced_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d=%d:%d:%d:%d:%d:%d:%d:%d\n";
const char report_bw_read_enhanced_netpwr_header[] =
    "[ ID] Interval        Transfer    Bandwidth    Burst Latency avg/min/max/stdev (cnt/size) inP NetPwr  Reads=Dist\n";
const char report_bw_read_enhanced_netpwr_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %.3f/%.3f/%.3f/%.3f ms (%d/%d) %s %s  %d=%d:%d:%d:%d:%d:%d:%d:%d\n";
const char report_bw_write_enhanced_header[] =
    "[ ID] Interval        Transfer    Bandwidth       Write/Err  Rtry     Cwnd/RTT(var)        NetPwr\n";
// Cwnd is printed in K, followed by RTT and its variance in microseconds. The nocwnd variant below
// replaces the window with NA and drops the variance.
const char report_bw_write_enhanced_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %10d %8dK/%u(%u) us  %s\n";
const char report_bw_write_enhanced_nocwnd_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %10d       NA/%u us  %s\n";
const char report_client_bb_bw_header[] =
    "[ ID] Interval        Transfer    Bandwidth         BB cnt=avg/min/max/stdev         Rtry  Cwnd/RTT    RPS\n";
const char report_client_bb_bw_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec    %d=%.3f/%.3f/%.3f/%.3f ms %4d %4dK/%u us    %s rps\n";
// This is the second, final-only bounce-back line. It carries the sample count and
// avg/min/max/stdev for the outbound delay, the return delay and their asymmetry.
const char report_client_bb_bw_triptime_format[] =
    "%s%4.2f-%4.2f sec  OWD Delays (ms) Cnt=%d To=%.3f/%.3f/%.3f/%.3f From=%.3f/%.3f/%.3f/%.3f Asymmetry=%.3f/%.3f/%.3f/%.3f    %s rps\n";
const char report_sum_bw_format[] = "[SUM] %4.2f-%4.2f sec  %ss  %ss/sec\n";
const char report_sumcnt_bw_header[] = "[SUM-cnt] Interval       Transfer     Bandwidth\n";
// The %d after "SUM-" is filled from slot_thread_upcount.
const char report_sumcnt_bw_format[] = "[SUM-%d] %4.2f-%4.2f sec  %ss  %ss/sec\n";
const char report_udp_fullduplex_header[] =
    "[ ID] Interval       Transfer     Bandwidth    Datagrams   PPS\n";
// The %d after "FD" is the numeric transfer id rather than the prefix text.
const char report_udp_fullduplex_enhanced_format[] =
    "[FD%d] %4.2f-%4.2f sec  %ss  %ss/sec %ld%8.0f pps\n";
const char report_bw_isoch_enhanced_netpwr_header[] =
    "[ ID] Interval        Transfer    Bandwidth    Burst Latency avg/min/max/stdev (cnt/size) NetPwr  Reads=Dist\n";
const char report_bw_isoch_enhanced_netpwr_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %.3f/%.3f/%.3f/%.3f ms (%d/%d) %s  %d=%d:%d:%d:%d:%d:%d:%d:%d\n";
const char report_burst_read_tcp_header[] =
    "[ ID] Burst (start-end)  Transfer     Bandwidth       XferTime  (DC%)     Reads=Dist          NetPwr\n";
const char report_burst_read_tcp_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %6.3f ms (%.2g%%)    %d=%d:%d:%d:%d:%d:%d:%d:%d  %s\n";
const char report_burst_read_tcp_final_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %.3f/%.3f/%.3f/%.3f ms  %d=%d:%d:%d:%d:%d:%d:%d:%d\n";
const char report_write_enhanced_write_header[] =
    "[ ID] Interval        Transfer    Bandwidth       Write/Err  Rtry     Cwnd/RTT        NetPwr  write-times avg/min/max/stdev (cnt)\n";
const char report_write_enhanced_write_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %10d %8dK/%u us  %s  %.3f/%.3f/%.3f/%.3f ms (%d)\n";
const char report_write_enhanced_nocwnd_write_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %10d       NA/%u us  %s  %.3f/%.3f/%.3f/%.3f ms (%d)\n";
const char report_write_enhanced_isoch_header[] =
    "[ ID] Interval        Transfer     Bandwidth      Write/Err  Rtry     Cwnd/RTT     isoch:tx/miss/slip  NetPwr\n";
// The three %lu fields are the frame counters: frames, lost and slips.
const char report_write_enhanced_isoch_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %8d %8dK/%u us  %9lu/%lu/%lu        %s\n";
const char report_write_enhanced_isoch_nocwnd_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %10d    NA/%u us  %9lu/%lu/%lu %s\n";
const char report_bw_jitter_loss_enhanced_isoch_triptime_header[] =
    "[ ID] Interval        Transfer     Bandwidth        Jitter   Lost/Total Latency avg/min/max/stdev  PPS  Frame:rx/lost  latency  NetPwr\n";
const char report_bw_jitter_loss_enhanced_isoch_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %6.3f ms %ld/%ld (%.2g%%) %.3f/%.3f/%.3f/%.3f ms %.0f pps  %3d/%d  %.3f/%.3f/%.3f/%.3f ms %s\n";
const char report_bw_pps_enhanced_header[] =
    "[ ID] Interval        Transfer     Bandwidth      Write/Err  PPS\n";
const char report_bw_pps_enhanced_format[] = "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %8.0f pps\n";
const char report_bw_pps_enhanced_isoch_header[] =
    "[ ID] Interval        Transfer     Bandwidth      Write/Err  PPS  isoch:tx/miss/slip\n";
const char report_bw_pps_enhanced_isoch_format[] =
    "%s%4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %8.0f pps  %3lu/%lu/%lu\n";
const char report_udp_fullduplex_format[] = "%s%4.2f-%4.2f sec  %ss  %ss/sec %ld%8.0f pps\n";
const char report_udp_fullduplex_sum_format[] =
    "[SUM] %4.2f-%4.2f sec  %ss  %ss/sec %ld%8.0f pps\n";
const char report_bw_sum_fullduplex_format[] = "%s%4.2f-%4.2f sec  %ss  %ss/sec\n";
const char report_bw_sum_fullduplex_enhanced_format[] = "[FD%d] %4.2f-%4.2f sec  %ss  %ss/sec\n";
const char report_sum_bw_read_enhanced_format[] =
    "[SUM] %4.2f-%4.2f sec  %ss  %ss/sec  %d=%d:%d:%d:%d:%d:%d:%d:%d\n";
const char report_sumcnt_bw_read_enhanced_header[] =
    "[SUM-cnt] Interval        Transfer    Bandwidth       Reads=Dist\n";
const char report_sumcnt_bw_read_enhanced_format[] =
    "[SUM-%d] %4.2f-%4.2f sec  %ss  %ss/sec  %d=%d:%d:%d:%d:%d:%d:%d:%d\n";
// The error count and the retry field have no space between them. The %10d width pads the retry
// count.
const char report_sum_bw_write_enhanced_format[] = "[SUM] %4.2f-%4.2f sec  %ss  %ss/sec  %d/%d%10d\n";
const char report_sumcnt_bw_write_enhanced_header[] =
    "[SUM-cnt] Interval        Transfer    Bandwidth       Write/Err  Rtry\n";
const char report_sumcnt_bw_write_enhanced_format[] =
    "[SUM-%d] %4.2f-%4.2f sec  %ss  %ss/sec  %d/%d%10d\n";
const char report_sum_bw_jitter_loss_format[] =
    "[SUM] %4.2f-%4.2f sec  %ss  %ss/sec   %ld/%ld (%.2g%%)\n";
const char report_sum_outoforder[] = "[SUM] %4.2f-%4.2f sec  %d datagrams received out-of-order\n";
const char report_sum_bw_pps_enhanced_format[] = "[SUM] %4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %8.0f pps\n";
const char report_sumcnt_outoforder[] =
    "[SUM-%d] %4.2f-%4.2f sec  %d datagrams received out-of-order\n";
const char report_sumcnt_bw_jitter_loss_header[] =
    "[SUM-cnt] Interval     Transfer     Bandwidth       Lost/Total    PPS\n";
const char report_sumcnt_bw_jitter_loss_format[] =
    "[SUM-%d] %4.2f-%4.2f sec  %ss  %ss/sec  %ld/%ld %8.0f pps\n";
const char report_sumcnt_bw_pps_enhanced_header[] =
    "[SUM-cnt] Interval        Transfer     Bandwidth      Write/Err  PPS\n";
const char report_sumcnt_bw_pps_enhanced_format[] =
    "[SUM-%d] %4.2f-%4.2f sec  %ss  %ss/sec  %d/%d %8.0f pps\n";
const char report_outoforder[] = "%s%4.2f-%4.2f sec  %d datagrams received out-of-order\n";
// The fields are the total of L2 errors, then its length, checksum and unknown parts.
const char report_l2statistics[] =
    "%s%4.2f-%4.2f sec   L2 processing detected errors, total(length/checksum/unknown) = %ld(%ld/%ld/%ld)\n";
// The interval goes in as text: one decimal where that is exact enough.
const char reportCSV_bw_format[] = "%s,%s,%d,%s,%ld,%ld\n";
// The CSV fields are timestamp, addresses, id, interval, bytes, bits per second, jitter in ms,
// lost, total, loss percent and out-of-order count.
const char reportCSV_bw_jitter_loss_format[] = "%s,%s,%d,%s,%ld,%ld,%.3f,%d,%d,%.3f,%d\n";
const char report_datagrams[] = "[%3d] Sent %d datagrams\n";
const char report_sumcnt_datagrams[] = "[SUM-%d] Sent %d datagrams\n";
// clang-format on

namespace {

// The Transfer and Bandwidth columns, NetPwr and the in-progress column.
char outbuffer[512];
char outbufferext[512];
// netpower_buf is filled by format_netpower and llaw_buf by the in-progress helpers. Each must be
// written before the printf that reads it, in the same routine.
char netpower_buf[100];
char llaw_buf[100];

// An interval line whose end time is below this is printed with zero bytes (see transfer_texts).
constexpr double kShortestInterval_s = 0.005;
constexpr double kOblivion = -10000000.0;           // below this a value means nothing
constexpr double kUnsyncedTransitMax_s = 60000000;  // clocks of the two ends not in sync
constexpr double kUnsyncedTransitMin_s = -10000;

// The header prints at most once per flag. Because tcp_output_read, tcp_output_sum_read, the TCP
// full-duplex routines and udp_output_sum_read all share __report_bw_print_done, whichever runs
// first prints the header for all of them.
void header_once(uint32_t *flag, const char *header) {
    if (*flag) return;
    printf("%s", header);
    *flag = 1;
}

// Per-stream formats start with this text. Without a settings snapshot or id text it is empty.
const char *prefix(const StreamStats *s) {
    return (s->common && s->common->transfer_id_text) ? s->common->transfer_id_text : "";
}

// The report's format letter selects units in byte_snprintf. Without a settings snapshot it falls
// back to 'a'.
char format_letter(const StreamStats *s) {
    return s->common ? s->common->format : 'a';
}

// The numeric id is used in CSV and "[FD%d]" lines. It is 0 without a settings snapshot.
int transfer_id(const StreamStats *s) {
    return s->common ? s->common->transfer_id : 0;
}

// This is the interval length in seconds. It is zero or negative for an empty or inverted
// interval, and callers test for that before dividing.
double duration_s(const StreamStats *s) {
    return s->iEnd - s->iStart;
}

// Transfer into outbuffer, Bandwidth into outbufferext; an interval that ends
// before 5 ms counts no bytes (too short to give a meaningful rate).
void transfer_texts(StreamStats *s) {
    // A whole test shorter than 5 ms still moved its bytes: the rule is for
    // interval lines only.
    if (s->iEnd < kShortestInterval_s && !s->final_line) s->cntBytes = 0;
    // Transfer is rendered with the upper-case form of the letter and Bandwidth with the letter as
    // given. The cast to unsigned char keeps toupper defined for any char value.
    const char letter = format_letter(s);
    byte_snprintf(outbuffer, sizeof outbuffer, static_cast<double>(s->cntBytes),
                  static_cast<char>(toupper(static_cast<unsigned char>(letter))), kTorilByteRules);
    const double d = duration_s(s);
    // Bytes over seconds, e.g. 1,250,000 bytes over 0.5 s gives 2,500,000 before unit scaling. A
    // non-positive duration gives a rate of 0 instead of dividing by it.
    const double rate = d > 0 ? static_cast<double>(s->cntBytes) / d : 0.0;
    byte_snprintf(outbufferext, sizeof outbufferext, rate, letter, kTorilByteRules);
    // These writes make both buffers end in a NUL whatever byte_snprintf wrote.
    outbuffer[sizeof outbuffer - 1] = '\0';
    outbufferext[sizeof outbufferext - 1] = '\0';
}

// avg/min/max/stdev of a MeanMinMax in milliseconds; zeros without samples.
struct MmmMs {
    // Holds the four latency figures in milliseconds, already scaled by mmm_ms.
    double mean, min, max, stdev;
};
// The default scale turns seconds into ms, e.g. sum 0.030 s over cnt 3 gives a mean of 10 ms.
// write_mmm passes 1e-3 to turn microseconds into ms. With no samples, all four values are 0.
MmmMs mmm_ms(const MeanMinMax &m, double scale = 1e3) {
    if (m.cnt < 1) return {0, 0, 0, 0};
    return {m.sum / static_cast<double>(m.cnt) * scale, m.min * scale, m.max * scale,
            format_mmm_stdev(&m) * scale};
}

// The mean is in the unit of the samples, unscaled. It is 0 without samples, which also makes
// format_netpower print "NAN".
double mmm_mean(const MeanMinMax &m) {
    return m.cnt > 0 ? m.sum / static_cast<double>(m.cnt) : 0.0;
}

// Datagrams per second over the interval's gaps.
double pps(const StreamStats *s, bool need_gap_sum) {
    // Datagrams per second is the gap count over the summed gap time, e.g. 1000 gaps over 0.5 s
    // gives 2000. No gaps gives 0. With need_gap_sum, a gap sum that is not positive (or NaN) also
    // gives 0. Without it, only the count is checked.
    if (s->cntIPG == 0) return 0.0;
    if (need_gap_sum && !(s->IPGsum > 0)) return 0.0;
    return static_cast<double>(s->cntIPG) / s->IPGsum;
}

// Interval and final lines may have no histogram attached; then nothing prints.
void print_histogram(Histogram *h, const StreamStats *s) {
    if (h) histogram_print(h, s->iStart, s->iEnd);
}

// UDP receiver lines are followed by the reordering and L2 error lines.
void udp_extra_lines(const StreamStats *s) {
    // The out-of-order line prints only when the count is positive, and the L2 line only when any
    // L2 error was counted. Each follows the main UDP line.
    if (s->cntOutofOrder > 0)
        printf(report_outoforder, prefix(s), s->iStart, s->iEnd,
               static_cast<int>(s->cntOutofOrder));
    if (s->l2.cnt != 0)
        printf(report_l2statistics, prefix(s), s->iStart, s->iEnd, static_cast<long>(s->l2.cnt),
               static_cast<long>(s->l2.lengtherr), static_cast<long>(s->l2.checksumerr),
               static_cast<long>(s->l2.unknown));
}

// "%ld/%d(%d) pkts": datagrams in flight by Little's law.
void udp_inprogress_text(const StreamStats *s) {
    // Little's law gives packets in flight as rate times mean transit. The rate is rounded first,
    // e.g. 1000 pps with 0.02 s mean transit and 0.005 s stdev gives "N/20(5) pkts", where N is
    // the gap count.
    const double rate = s->IPGsum > 0 ? std::round(static_cast<double>(s->cntIPG) / s->IPGsum) : 0;
    const double mean = mmm_mean(s->transit);
    const double stdev = format_mmm_stdev(&s->transit);
    snprintf(llaw_buf, sizeof llaw_buf, "%ld/%d(%d) pkts", static_cast<long>(s->cntIPG),
             static_cast<int>(std::lround(rate * mean)),
             static_cast<int>(std::lround(rate * stdev)));
}

// Bytes in flight by Little's law (adaptive units).
void tcp_inprogress_text(const StreamStats *s) {
    // Byte rate times mean transit gives bytes in flight, e.g. 10,000,000 bytes over 1 s of gaps
    // with 0.01 s mean transit gives 100,000 bytes. A value below kOblivion, which only a negative
    // mean transit can produce, prints "OBL".
    const double bytes_in_flight =
        s->IPGsum > 0 ? (static_cast<double>(s->cntBytes) / s->IPGsum) * mmm_mean(s->transit) : 0;
    if (bytes_in_flight < kOblivion)
        snprintf(llaw_buf, sizeof llaw_buf, "OBL");
    else
        byte_snprintf(llaw_buf, sizeof llaw_buf, bytes_in_flight, 'A', kTorilByteRules);
}

double loss_percent(const StreamStats *s) {
    // No guard: an interval without datagrams prints the C library's rendering
    // of 0 * 100 / 0, as the text form always has.
    return static_cast<double>(s->cntError) * 100.0 / static_cast<double>(s->cntDatagrams);
}

// This variant prints 0 rather than the undefined ratio when no datagrams were counted.
double loss_percent_guarded(const StreamStats *s) {
    return s->cntDatagrams > 0 ? loss_percent(s) : 0.0;
}

// Callers pass indexes 0 through 7, one per read-size bin.
int bin(const StreamStats *s, int i) {
    return s->read.bins[i];
}

// Round trips per second is the count over the summed RTT seconds. For example, 5 trips over 2 s
// gives "2.5" because rates below 10 keep one decimal, and 400 trips over 2 s gives "200". No
// trips, or a sum that is not positive, prints "0".
void rps_text(char *buf, size_t size, int64_t count, double rtt_sum_s) {
    if (count < 1 || !(rtt_sum_s > 0)) {
        snprintf(buf, size, "0");
        return;
    }
    const double rps = static_cast<double>(count) / rtt_sum_s;
    snprintf(buf, size, rps < 10 ? "%0.1f" : "%0.0f", rps);
}

// A minimum transit outside the two bounds is taken to mean the two clocks disagree, so the
// latencies are not printed.
bool transit_unsynced(const StreamStats *s) {
    return s->transit.min > kUnsyncedTransitMax_s || s->transit.min < kUnsyncedTransitMin_s;
}

// The UDP trip-times latency guard: true when the line was printed in its
// "-/-/-/-" form.
bool udp_triptime_guard(const StreamStats *s) {
    // With no gaps, the line shows zeros for jitter, loss percent and pps. With unsynced clocks,
    // it shows the real jitter, loss and pps with dashed latency. In both cases the caller skips
    // its full line but still prints histograms and extra lines.
    if (s->cntIPG == 0) {
        printf(report_bw_jitter_loss_suppress_enhanced_format, prefix(s), s->iStart, s->iEnd,
               outbuffer, outbufferext, 0.0, static_cast<long>(s->cntError),
               static_cast<long>(s->cntDatagrams), 0.0, 0.0);
        return true;
    }
    if (transit_unsynced(s)) {
        printf(report_bw_jitter_loss_suppress_enhanced_format, prefix(s), s->iStart, s->iEnd,
               outbuffer, outbufferext, s->jitter * 1e3, static_cast<long>(s->cntError),
               static_cast<long>(s->cntDatagrams), loss_percent_guarded(s), pps(s, true));
        return true;
    }
    return false;
}

// Bits per second of a CSV line: truncated, 0 without bytes or time.
long csv_bits_per_second(const StreamStats *s) {
    // Bits per second is truncated, e.g. 1,250,000 bytes over 2 s gives 5,000,000. No bytes or no
    // positive duration gives 0.
    const double d = duration_s(s);
    if (s->cntBytes <= 0 || !(d > 0)) return 0;
    return static_cast<long>(static_cast<double>(s->cntBytes) * 8.0 / d);
}

// Only IPv4 honours hide, through inet_ntop_hide. IPv6 is always written in full, and any other
// family leaves buf empty.
const char *address_text(const sockaddr_storage *a, bool hide, char *buf, size_t size) {
    buf[0] = '\0';
    if (a->ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(a);
        if (hide)
            inet_ntop_hide(AF_INET, &in->sin_addr, buf, static_cast<socklen_t>(size));
        else
            inet_ntop(AF_INET, &in->sin_addr, buf, static_cast<socklen_t>(size));
    } else if (a->ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, static_cast<socklen_t>(size));
    }
    return buf;
}

// Server lines put the peer first and client lines put the local end first. Without ports, both
// ports print as 0, and without a settings snapshot buf stays empty.
void ips_ports_text(const StreamStats *s, char *buf, size_t size, bool with_ports) {
    buf[0] = '\0';
    if (!s->common) return;
    const SettingsSnapshot *c = s->common;
    const bool hide = c->extra_flags & EXT_HIDE_IPS;
    char local[INET6_ADDRSTRLEN] = "";
    char peer[INET6_ADDRSTRLEN] = "";
    address_text(&c->local, hide, local, sizeof local);
    address_text(&c->peer, hide, peer, sizeof peer);
    const unsigned local_port = with_ports ? SockAddr_getPort(&c->local) : 0;
    const unsigned peer_port = with_ports ? SockAddr_getPort(&c->peer) : 0;
    if (c->thread_mode == kMode_Server)
        snprintf(buf, size, "%s,%u,%s,%u", peer, peer_port, local, local_port);
    else
        snprintf(buf, size, "%s,%u,%s,%u", local, local_port, peer, peer_port);
}

// Enhanced reports add milliseconds to the timestamp.
void csv_head(const StreamStats *s, char *timestamp, size_t ts_size, char *addresses,
              size_t addr_size, bool with_ports = true) {
    const bool enhanced = s->common && (s->common->option_flags & OPT_ENHANCED);
    // Without interval reports no next report time is ever set: the line is
    // stamped with the time of printing rather than with 1970.
    Timestamp when = s->nextTime;
    if (!clock_isset(when)) when = clock_wall_now();
    format_timestamp(timestamp, ts_size, when, enhanced);
    ips_ports_text(s, addresses, addr_size, with_ports);
}

// A sum's id in comma-separated lines: members have positive ids.
constexpr int kCsvSumId = -1;

// One comma-separated line: a sender's (or a TCP) line has the nine fields,
// a UDP receiver's adds jitter, loss and reordering. A sum spans several
// connections: its line carries no ports.
void csv_line(StreamStats *s, int id, bool sum, bool receiver) {
    // The addresses buffer must hold two INET6_ADDRSTRLEN addresses plus two ports and three
    // commas.
    char timestamp[80];
    char addresses[134];
    char interval[64];
    // Sum lines pass with_ports false, so their port fields read 0.
    csv_head(s, timestamp, sizeof timestamp, addresses, sizeof addresses, !sum);
    interval_snprintf(interval, sizeof interval, s->iStart, s->iEnd);
    // The receiver form adds jitter in ms, lost and total datagrams, the guarded loss percent and
    // the out-of-order count.
    if (receiver)
        printf(reportCSV_bw_jitter_loss_format, timestamp, addresses, id, interval,
               static_cast<long>(s->cntBytes), csv_bits_per_second(s), s->jitter * 1e3,
               static_cast<int>(s->cntError), static_cast<int>(s->cntDatagrams),
               loss_percent_guarded(s), static_cast<int>(s->cntOutofOrder));
    else
        printf(reportCSV_bw_format, timestamp, addresses, id, interval,
               static_cast<long>(s->cntBytes), csv_bits_per_second(s));
    fflush(stdout);
}

}  // namespace

// A nonzero argument marks every header as already printed, so header_once stays silent for these
// twenty flags. Zero makes each of them print again on next use.
void reporter_default_heading_flags(int csv) {
    const uint32_t v = csv ? 1 : 0;
    __report_bw_print_done = v;
    __report_client_bb_bw_print_done = v;
    __report_sumcnt_bw_print_done = v;
    __report_bw_jitter_loss_print_done = v;
    __report_bw_read_enhanced_print_done = v;
    __report_bw_read_enhanced_netpwr_print_done = v;
    __report_bw_write_enhanced_print_done = v;
    __report_write_enhanced_write_print_done = v;
    __report_write_enhanced_isoch_print_done = v;
    __report_bw_pps_enhanced_print_done = v;
    __report_bw_pps_enhanced_isoch_print_done = v;
    __report_frame_tcp_enhanced_print_done = v;
    __report_sumcnt_bw_read_enhanced_print_done = v;
    __report_sumcnt_bw_write_enhanced_print_done = v;
    __report_udp_fullduplex_print_done = v;
    __report_sumcnt_bw_jitter_loss_print_done = v;
    __report_sumcnt_bw_pps_enhanced_print_done = v;
    __report_burst_read_tcp_print_done = v;
    __report_burst_write_tcp_print_done = v;
    __report_bw_isoch_enhanced_netpwr_print_done = v;
}

// Local time prints as fourteen digits, year through second. With milliseconds, microseconds are
// truncated to three digits, e.g. 45,678 µs gives ".045". The suffix is written only while room
// remains after the strftime text.
void format_timestamp(char *buf, size_t size, const Timestamp &t, bool milliseconds) {
    const time_t seconds = static_cast<time_t>(t.tv_sec);
    tm local{};
    localtime_r(&seconds, &local);
    const size_t n = strftime(buf, size, "%Y%m%d%H%M%S", &local);
    if (milliseconds && n < size)
        snprintf(buf + n, size - n, ".%.3d", static_cast<int>(t.tv_usec / 1000));
}

// This is the with-ports form of ips_ports_text: the endpoint order depends on the server or
// client role.
void format_ips_ports_string(const StreamStats *s, char *buf, size_t size) {
    ips_ports_text(s, buf, size, true);
}

// Sample standard deviation is the square root of m2 over cnt−1, e.g. m2 0.0008 with cnt 5 gives
// about 0.0141. Fewer than two samples gives 0.
double format_mmm_stdev(const MeanMinMax *m) {
    return m->cnt >= 2 ? std::sqrt(m->m2 / static_cast<double>(m->cnt - 1)) : 0.0;
}

// NetPwr is byte rate over delay in seconds, times 1e-6. For example, 12,500,000 bytes in 1 s with
// 0.01 s delay gives 1250, printed "1250". Values from 10 to 100 keep two decimals and smaller
// ones six. A zero delay prints "NAN" and below kOblivion prints "OBL".
void format_netpower(char *buf, size_t size, double bytes, double d_s, double delay_s) {
    if (delay_s == 0) {
        snprintf(buf, size, "NAN");
        return;
    }
    const double rate = d_s > 0 ? bytes / d_s : 0.0;
    const double value = rate / delay_s * 1e-6;
    if (value < kOblivion)
        snprintf(buf, size, "OBL");
    else if (value > 100)
        snprintf(buf, size, "%.0f", value);
    else if (value > 10)
        snprintf(buf, size, "%.2f", value);
    else
        snprintf(buf, size, "%.6f", value);
}

// --- TCP ---

void tcp_output_read(StreamStats *s) {
    // This is the plain TCP receive line: header once, column texts, one printf, then flush.
    header_once(&__report_bw_print_done, report_bw_header);
    transfer_texts(s);
    printf(report_bw_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext);
    fflush(stdout);
}

void tcp_output_read_enhanced(StreamStats *s) {
    header_once(&__report_bw_read_enhanced_print_done, report_bw_read_enhanced_header);
    transfer_texts(s);
    // The read count comes first, followed by the eight bin counts from bin(s, 0..7).
    printf(report_bw_read_enhanced_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<int>(s->read.cntRead), bin(s, 0), bin(s, 1), bin(s, 2), bin(s, 3), bin(s, 4),
           bin(s, 5), bin(s, 6), bin(s, 7));
    fflush(stdout);
}

void tcp_output_read_triptime(StreamStats *s) {
    header_once(&__report_bw_read_enhanced_netpwr_print_done,
                report_bw_read_enhanced_netpwr_header);
    transfer_texts(s);
    // Each transit sample is one burst. The average burst size is bytes over samples, e.g.
    // 1,000,000 bytes over 10 samples gives 100,000. Zero samples gives 0 instead of dividing.
    const MmmMs lat = mmm_ms(s->transit);
    const auto count = static_cast<int>(s->transit.cnt);
    const int burst_size = count > 0 ? static_cast<int>(s->cntBytes / count) : 0;
    // This fills llaw_buf, which the printf below reads as the inP column. It must run after the
    // byte and gap counts are final.
    tcp_inprogress_text(s);
    format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                    duration_s(s), mmm_mean(s->transit));
    printf(report_bw_read_enhanced_netpwr_format, prefix(s), s->iStart, s->iEnd, outbuffer,
           outbufferext, lat.mean, lat.min, lat.max, lat.stdev, count, burst_size, llaw_buf,
           netpower_buf, static_cast<int>(s->read.cntRead), bin(s, 0), bin(s, 1), bin(s, 2),
           bin(s, 3), bin(s, 4), bin(s, 5), bin(s, 6), bin(s, 7));
    print_histogram(s->framelatency_histogram, s);
    fflush(stdout);
}

// This has the same burst columns as the trip-time receive line but no in-progress column.
void tcp_output_read_enhanced_isoch(StreamStats *s) {
    header_once(&__report_bw_isoch_enhanced_netpwr_print_done,
                report_bw_isoch_enhanced_netpwr_header);
    transfer_texts(s);
    const MmmMs lat = mmm_ms(s->transit);
    const auto count = static_cast<int>(s->transit.cnt);
    const int burst_size = count > 0 ? static_cast<int>(s->cntBytes / count) : 0;
    format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                    duration_s(s), mmm_mean(s->transit));
    printf(report_bw_isoch_enhanced_netpwr_format, prefix(s), s->iStart, s->iEnd, outbuffer,
           outbufferext, lat.mean, lat.min, lat.max, lat.stdev, count, burst_size, netpower_buf,
           static_cast<int>(s->read.cntRead), bin(s, 0), bin(s, 1), bin(s, 2), bin(s, 3), bin(s, 4),
           bin(s, 5), bin(s, 6), bin(s, 7));
    print_histogram(s->framelatency_histogram, s);
    fflush(stdout);
}

void tcp_output_frame_read_triptime(StreamStats *) {
    fprintf(stderr, "FIXME\n");
}

void tcp_output_burst_read(StreamStats *s) {
    header_once(&__report_burst_read_tcp_print_done, report_burst_read_tcp_header);
    transfer_texts(s);
    // An interval line shows mean transit in ms and a duty cycle of mean × 100 × frame rate, e.g.
    // 0.004 s at 60 gives 24. The final line instead shows avg/min/max/stdev of total_transit.
    if (!s->final_line) {
        const double mean = mmm_mean(s->transit);
        const double burst_rate = s->common ? s->common->frame_rate : 0.0;
        format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                        duration_s(s), mean);
        printf(report_burst_read_tcp_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext,
               mean * 1e3, mean * 100.0 * burst_rate, static_cast<int>(s->read.cntRead), bin(s, 0),
               bin(s, 1), bin(s, 2), bin(s, 3), bin(s, 4), bin(s, 5), bin(s, 6), bin(s, 7),
               netpower_buf);
    } else {
        const MmmMs lat = mmm_ms(s->total_transit);
        printf(report_burst_read_tcp_final_format, prefix(s), s->iStart, s->iEnd, outbuffer,
               outbufferext, lat.mean, lat.min, lat.max, lat.stdev,
               static_cast<int>(s->read.cntRead), bin(s, 0), bin(s, 1), bin(s, 2), bin(s, 3),
               bin(s, 4), bin(s, 5), bin(s, 6), bin(s, 7));
    }
    print_histogram(s->framelatency_histogram, s);
    fflush(stdout);
}

// w.rtt is in microseconds and is scaled to seconds as the NetPwr delay. A positive cwnd selects
// the full format, and otherwise the NA form drops the window and the RTT variance.
void tcp_output_write_enhanced(StreamStats *s) {
    header_once(&__report_bw_write_enhanced_print_done, report_bw_write_enhanced_header);
    transfer_texts(s);
    const WriteStats &w = s->write;
    format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                    duration_s(s), w.rtt * 1e-6);
    if (w.cwnd > 0)
        printf(report_bw_write_enhanced_format, prefix(s), s->iStart, s->iEnd, outbuffer,
               outbufferext, static_cast<int>(w.WriteCnt), static_cast<int>(w.WriteErr),
               static_cast<int>(w.TCPretry), w.cwnd, static_cast<unsigned>(w.rtt),
               static_cast<unsigned>(w.rttvar), netpower_buf);
    else
        printf(report_bw_write_enhanced_nocwnd_format, prefix(s), s->iStart, s->iEnd, outbuffer,
               outbufferext, static_cast<int>(w.WriteCnt), static_cast<int>(w.WriteErr),
               static_cast<int>(w.TCPretry), static_cast<unsigned>(w.rtt), netpower_buf);
    print_histogram(s->transit_histogram, s);
    fflush(stdout);
}

void tcp_output_write_enhanced_write(StreamStats *s) {
    header_once(&__report_write_enhanced_write_print_done, report_write_enhanced_write_header);
    transfer_texts(s);
    const WriteStats &w = s->write;
    format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                    duration_s(s), w.rtt * 1e-6);
    const MmmMs wt = mmm_ms(s->write_mmm, 1e-3);  // microseconds to ms
    // The trailing count is the number of timed writes, i.e. the write_mmm samples.
    const auto count = static_cast<int>(s->write_mmm.cnt);
    if (w.cwnd > 0)
        printf(report_write_enhanced_write_format, prefix(s), s->iStart, s->iEnd, outbuffer,
               outbufferext, static_cast<int>(w.WriteCnt), static_cast<int>(w.WriteErr),
               static_cast<int>(w.TCPretry), w.cwnd, static_cast<unsigned>(w.rtt), netpower_buf,
               wt.mean, wt.min, wt.max, wt.stdev, count);
    else
        printf(report_write_enhanced_nocwnd_write_format, prefix(s), s->iStart, s->iEnd, outbuffer,
               outbufferext, static_cast<int>(w.WriteCnt), static_cast<int>(w.WriteErr),
               static_cast<int>(w.TCPretry), static_cast<unsigned>(w.rtt), netpower_buf, wt.mean,
               wt.min, wt.max, wt.stdev, count);
    print_histogram(s->transit_histogram, s);
    print_histogram(s->write_histogram, s);
    fflush(stdout);
}

void tcp_output_write_enhanced_isoch(StreamStats *s) {
    header_once(&__report_write_enhanced_isoch_print_done, report_write_enhanced_isoch_header);
    transfer_texts(s);
    const WriteStats &w = s->write;
    format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                    duration_s(s), w.rtt * 1e-6);
    // The frame counters are widened to match the %lu fields of both isoch formats.
    const auto frames = static_cast<unsigned long>(s->frame.frames);
    const auto lost = static_cast<unsigned long>(s->frame.lost);
    const auto slips = static_cast<unsigned long>(s->frame.slips);
    if (w.cwnd > 0)
        printf(report_write_enhanced_isoch_format, prefix(s), s->iStart, s->iEnd, outbuffer,
               outbufferext, static_cast<int>(w.WriteCnt), static_cast<int>(w.WriteErr),
               static_cast<int>(w.TCPretry), w.cwnd, static_cast<unsigned>(w.rtt), frames, lost,
               slips, netpower_buf);
    else
        printf(report_write_enhanced_isoch_nocwnd_format, prefix(s), s->iStart, s->iEnd, outbuffer,
               outbufferext, static_cast<int>(w.WriteCnt), static_cast<int>(w.WriteErr),
               static_cast<int>(w.TCPretry), static_cast<unsigned>(w.rtt), frames, lost, slips,
               netpower_buf);
    print_histogram(s->transit_histogram, s);
    fflush(stdout);
}

// The bounce-back line takes its count and latencies from bb.rtt, and RPS from the same count over
// bb.rtt_sum.
void tcp_output_write_bb(StreamStats *s) {
    header_once(&__report_client_bb_bw_print_done, report_client_bb_bw_header);
    transfer_texts(s);
    const WriteStats &w = s->write;
    const MmmMs rtt = mmm_ms(s->bb.rtt);
    char rps[40];
    rps_text(rps, sizeof rps, s->bb.rtt.cnt, s->bb.rtt_sum);
    printf(report_client_bb_bw_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<int>(s->bb.rtt.cnt), rtt.mean, rtt.min, rtt.max, rtt.stdev,
           static_cast<int>(w.TCPretry), w.cwnd, static_cast<unsigned>(w.rtt), rps);
    // The one-way delay line prints only on the final line and only when trip times were
    // requested.
    if (s->final_line && s->common && (s->common->test_flags & TEST_TRIP_TIMES)) {
        const MmmMs out = mmm_ms(s->bb.oneway_out);
        const MmmMs back = mmm_ms(s->bb.oneway_back);
        const MmmMs asym = mmm_ms(s->bb.asymmetry);
        printf(report_client_bb_bw_triptime_format, prefix(s), s->iStart, s->iEnd,
               static_cast<int>(s->bb.oneway_out.cnt), out.mean, out.min, out.max, out.stdev,
               back.mean, back.min, back.max, back.stdev, asym.mean, asym.min, asym.max, asym.stdev,
               rps);
    }
    print_histogram(s->bbrtt_histogram, s);
    fflush(stdout);
}

// Per-stream CSV lines carry the stream's own id and its ports.
void tcp_output_basic_csv(StreamStats *s) {
    csv_line(s, transfer_id(s), false, false);
}

// Sum CSV lines carry id −1 and zero ports.
void tcp_output_sum_csv(StreamStats *s) {
    csv_line(s, kCsvSumId, true, false);
}

// --- UDP ---

void udp_output_read(StreamStats *s) {
    // Loss here uses the unguarded percentage, and the reordering and L2 lines follow.
    header_once(&__report_bw_jitter_loss_print_done, report_bw_jitter_loss_header);
    transfer_texts(s);
    printf(report_bw_jitter_loss_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext,
           s->jitter * 1e3, static_cast<long>(s->cntError), static_cast<long>(s->cntDatagrams),
           loss_percent(s));
    udp_extra_lines(s);
    fflush(stdout);
}

// The latency columns are in ms, followed by pps, the Little's-law packets in flight and NetPwr
// from the mean transit.
void udp_output_read_triptime(StreamStats *s) {
    header_once(&__report_bw_jitter_loss_enhanced_triptime_print_done,
                report_bw_jitter_loss_enhanced_triptime_header);
    transfer_texts(s);
    if (!udp_triptime_guard(s)) {
        const MmmMs lat = mmm_ms(s->transit);
        udp_inprogress_text(s);
        format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                        duration_s(s), mmm_mean(s->transit));
        printf(report_bw_jitter_loss_enhanced_triptime_format, prefix(s), s->iStart, s->iEnd,
               outbuffer, outbufferext, s->jitter * 1e3, static_cast<long>(s->cntError),
               static_cast<long>(s->cntDatagrams), loss_percent_guarded(s), lat.mean, lat.min,
               lat.max, lat.stdev, pps(s, true), llaw_buf, netpower_buf);
    }
    print_histogram(s->transit_histogram, s);
    udp_extra_lines(s);
    fflush(stdout);
}

// Frame:rx/lost comes from the frame counters, and the second latency group from
// frame.total_transit in ms. Both the packet and the frame histograms print even when the guard
// replaced the line.
void udp_output_read_triptime_isoch(StreamStats *s) {
    header_once(&__report_bw_jitter_loss_enhanced_isoch_triptime_print_done,
                report_bw_jitter_loss_enhanced_isoch_triptime_header);
    transfer_texts(s);
    if (!udp_triptime_guard(s)) {
        const MmmMs lat = mmm_ms(s->transit);
        const MmmMs frame = mmm_ms(s->frame.total_transit);
        format_netpower(netpower_buf, sizeof netpower_buf, static_cast<double>(s->cntBytes),
                        duration_s(s), mmm_mean(s->transit));
        printf(report_bw_jitter_loss_enhanced_isoch_format, prefix(s), s->iStart, s->iEnd,
               outbuffer, outbufferext, s->jitter * 1e3, static_cast<long>(s->cntError),
               static_cast<long>(s->cntDatagrams), loss_percent_guarded(s), lat.mean, lat.min,
               lat.max, lat.stdev, pps(s, true), static_cast<int>(s->frame.frames),
               static_cast<int>(s->frame.lost), frame.mean, frame.min, frame.max, frame.stdev,
               netpower_buf);
    }
    print_histogram(s->transit_histogram, s);
    print_histogram(s->framelatency_histogram, s);
    udp_extra_lines(s);
    fflush(stdout);
}

// This uses pps(s, false), so only a zero gap count forces 0 pps.
void udp_output_write_enhanced(StreamStats *s) {
    header_once(&__report_bw_pps_enhanced_print_done, report_bw_pps_enhanced_header);
    transfer_texts(s);
    printf(report_bw_pps_enhanced_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<int>(s->write.WriteCnt), static_cast<int>(s->write.WriteErr), pps(s, false));
    fflush(stdout);
}

// Writes are followed by pps and the isoch frames, lost and slip counts.
void udp_output_write_enhanced_isoch(StreamStats *s) {
    header_once(&__report_bw_pps_enhanced_isoch_print_done, report_bw_pps_enhanced_isoch_header);
    transfer_texts(s);
    printf(report_bw_pps_enhanced_isoch_format, prefix(s), s->iStart, s->iEnd, outbuffer,
           outbufferext, static_cast<int>(s->write.WriteCnt), static_cast<int>(s->write.WriteErr),
           pps(s, false), static_cast<unsigned long>(s->frame.frames),
           static_cast<unsigned long>(s->frame.lost), static_cast<unsigned long>(s->frame.slips));
    fflush(stdout);
}

// A UDP receiver's CSV line adds the jitter, loss and reordering fields.
void udp_output_basic_csv(StreamStats *s) {
    csv_line(s, transfer_id(s), false, true);
}

// This is the UDP receiver sum's CSV line: id −1, no ports, plus jitter and loss fields.
void udp_output_sum_read_csv(StreamStats *s) {
    csv_line(s, kCsvSumId, true, true);
}

// --- Sums ---

void tcp_output_sum_read(StreamStats *s) {
    // Sum lines print no transfer id prefix because their formats begin with "[SUM]". They share
    // header flags with the per-stream routines.
    header_once(&__report_bw_print_done, report_bw_header);
    transfer_texts(s);
    printf(report_sum_bw_format, s->iStart, s->iEnd, outbuffer, outbufferext);
    fflush(stdout);
}

void tcp_output_sum_read_enhanced(StreamStats *s) {
    header_once(&__report_bw_read_enhanced_print_done, report_bw_read_enhanced_header);
    transfer_texts(s);
    printf(report_sum_bw_read_enhanced_format, s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<int>(s->read.cntRead), bin(s, 0), bin(s, 1), bin(s, 2), bin(s, 3), bin(s, 4),
           bin(s, 5), bin(s, 6), bin(s, 7));
    fflush(stdout);
}

void tcp_output_sum_write_enhanced(StreamStats *s) {
    header_once(&__report_bw_write_enhanced_print_done, report_bw_write_enhanced_header);
    transfer_texts(s);
    printf(report_sum_bw_write_enhanced_format, s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<int>(s->write.WriteCnt), static_cast<int>(s->write.WriteErr),
           static_cast<int>(s->write.TCPretry));
    fflush(stdout);
}

void tcp_output_sumcnt_read(StreamStats *s) {
    header_once(&__report_sumcnt_bw_print_done, report_sumcnt_bw_header);
    transfer_texts(s);
    // The counted-sum label shows slot_thread_upcount, e.g. "[SUM-3]".
    printf(report_sumcnt_bw_format, s->slot_thread_upcount, s->iStart, s->iEnd, outbuffer,
           outbufferext);
    fflush(stdout);
}

void tcp_output_sumcnt_read_enhanced(StreamStats *s) {
    header_once(&__report_sumcnt_bw_read_enhanced_print_done,
                report_sumcnt_bw_read_enhanced_header);
    transfer_texts(s);
    printf(report_sumcnt_bw_read_enhanced_format, s->slot_thread_upcount, s->iStart, s->iEnd,
           outbuffer, outbufferext, static_cast<int>(s->read.cntRead), bin(s, 0), bin(s, 1),
           bin(s, 2), bin(s, 3), bin(s, 4), bin(s, 5), bin(s, 6), bin(s, 7));
    fflush(stdout);
}

void tcp_output_sumcnt_write_enhanced(StreamStats *s) {
    header_once(&__report_sumcnt_bw_write_enhanced_print_done,
                report_sumcnt_bw_write_enhanced_header);
    transfer_texts(s);
    printf(report_sumcnt_bw_write_enhanced_format, s->slot_thread_upcount, s->iStart, s->iEnd,
           outbuffer, outbufferext, static_cast<int>(s->write.WriteCnt),
           static_cast<int>(s->write.WriteErr), static_cast<int>(s->write.TCPretry));
    fflush(stdout);
}

// A full-duplex line uses the plain bandwidth header and the stream's prefix.
void tcp_output_fullduplex(StreamStats *s) {
    header_once(&__report_bw_print_done, report_bw_header);
    transfer_texts(s);
    printf(report_bw_sum_fullduplex_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext);
    fflush(stdout);
}

// The enhanced full-duplex line labels itself "[FD<id>]" from the numeric transfer id.
void tcp_output_fullduplex_enhanced(StreamStats *s) {
    header_once(&__report_bw_print_done, report_bw_header);
    transfer_texts(s);
    printf(report_bw_sum_fullduplex_enhanced_format, transfer_id(s), s->iStart, s->iEnd, outbuffer,
           outbufferext);
    fflush(stdout);
}

// The UDP receive sum uses the plain bandwidth header. Its out-of-order line is the "[SUM]" form,
// and no L2 line follows.
void udp_output_sum_read(StreamStats *s) {
    header_once(&__report_bw_print_done, report_bw_header);
    transfer_texts(s);
    printf(report_sum_bw_jitter_loss_format, s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<long>(s->cntError), static_cast<long>(s->cntDatagrams), loss_percent(s));
    if (s->cntOutofOrder > 0)
        printf(report_sum_outoforder, s->iStart, s->iEnd, static_cast<int>(s->cntOutofOrder));
    fflush(stdout);
}

// The Write/Err columns here carry cntError and cntDatagrams, with pps checked only on the gap
// count.
void udp_output_sum_read_enhanced(StreamStats *s) {
    header_once(&__report_bw_pps_enhanced_print_done, report_bw_pps_enhanced_header);
    transfer_texts(s);
    printf(report_sum_bw_pps_enhanced_format, s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<int>(s->cntError), static_cast<int>(s->cntDatagrams), pps(s, false));
    fflush(stdout);
}

// Unlike the receive sum, pps here also requires a positive gap sum.
void udp_output_sum_write_enhanced(StreamStats *s) {
    header_once(&__report_bw_pps_enhanced_print_done, report_bw_pps_enhanced_header);
    transfer_texts(s);
    printf(report_sum_bw_pps_enhanced_format, s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<int>(s->write.WriteCnt), static_cast<int>(s->write.WriteErr), pps(s, true));
    fflush(stdout);
}

namespace {
// Nothing prints unless reordering was counted. Sum-only tests get the "[SUM-n]" form, and
// otherwise the line carries the stream prefix.
void sumcnt_outoforder(const StreamStats *s) {
    if (s->cntOutofOrder <= 0) return;
    if (s->common && (s->common->test_flags & TEST_SUM_ONLY))
        printf(report_sumcnt_outoforder, s->slot_thread_upcount, s->iStart, s->iEnd,
               static_cast<int>(s->cntOutofOrder));
    else
        printf(report_outoforder, prefix(s), s->iStart, s->iEnd,
               static_cast<int>(s->cntOutofOrder));
}
}  // namespace

// The counted UDP sum uses the plain counted-sum header, and its reordering line follows.
void udp_output_sumcnt(StreamStats *s) {
    header_once(&__report_sumcnt_bw_print_done, report_sumcnt_bw_header);
    transfer_texts(s);
    printf(report_sumcnt_bw_format, s->slot_thread_upcount, s->iStart, s->iEnd, outbuffer,
           outbufferext);
    sumcnt_outoforder(s);
    fflush(stdout);
}

// This line carries lost over total datagrams and pps, but no jitter or loss percent.
void udp_output_sumcnt_enhanced(StreamStats *s) {
    header_once(&__report_sumcnt_bw_jitter_loss_print_done, report_sumcnt_bw_jitter_loss_header);
    transfer_texts(s);
    printf(report_sumcnt_bw_jitter_loss_format, s->slot_thread_upcount, s->iStart, s->iEnd,
           outbuffer, outbufferext, static_cast<long>(s->cntError),
           static_cast<long>(s->cntDatagrams), pps(s, true));
    sumcnt_outoforder(s);
    fflush(stdout);
}

// The counted UDP send sum shows writes, errors and guarded pps.
void udp_output_sumcnt_write_enhanced(StreamStats *s) {
    header_once(&__report_sumcnt_bw_pps_enhanced_print_done, report_sumcnt_bw_pps_enhanced_header);
    transfer_texts(s);
    printf(report_sumcnt_bw_pps_enhanced_format, s->slot_thread_upcount, s->iStart, s->iEnd,
           outbuffer, outbufferext, static_cast<int>(s->write.WriteCnt),
           static_cast<int>(s->write.WriteErr), pps(s, true));
    fflush(stdout);
}

// The UDP full-duplex line shows datagrams and pps after the prefix.
void udp_output_fullduplex(StreamStats *s) {
    header_once(&__report_udp_fullduplex_print_done, report_udp_fullduplex_header);
    transfer_texts(s);
    printf(report_udp_fullduplex_format, prefix(s), s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<long>(s->cntDatagrams), pps(s, true));
    fflush(stdout);
}

// This is the same as the plain full-duplex line but labelled "[FD<id>]" from the numeric id.
void udp_output_fullduplex_enhanced(StreamStats *s) {
    header_once(&__report_udp_fullduplex_print_done, report_udp_fullduplex_header);
    transfer_texts(s);
    printf(report_udp_fullduplex_enhanced_format, transfer_id(s), s->iStart, s->iEnd, outbuffer,
           outbufferext, static_cast<long>(s->cntDatagrams), pps(s, true));
    fflush(stdout);
}

// The sum of a UDP full-duplex pair prints under "[SUM]" with the same datagram and pps columns.
void udp_output_fullduplex_sum(StreamStats *s) {
    header_once(&__report_udp_fullduplex_print_done, report_udp_fullduplex_header);
    transfer_texts(s);
    printf(report_udp_fullduplex_sum_format, s->iStart, s->iEnd, outbuffer, outbufferext,
           static_cast<long>(s->cntDatagrams), pps(s, true));
    fflush(stdout);
}
