// Command line, modes and start-up of vantrip.
#include "vantrip/frontend/start.h"

#include <climits>
#include <exception>
#include <iostream>
#include <memory>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/case_conv.hpp>

#include "vantrip/client/client.h"
#include "vantrip/frontend/log.h"
#include "vantrip/frontend/settings.h"
#include "vantrip/server/tcp_server.h"
#include "vantrip/server/udp_server.h"

#ifndef VANTRIP_BUILD_ID
// Without an id from the build, the define yields " _", which build_line turns into "Build:
// local_build".
#define VANTRIP_BUILD_ID " _"
#endif

namespace {

const char kTag[] = "VANTRIP";
const char kStart[] = "Start";
// check_client_numbers rejects any packet size above this.
constexpr int kMaxPacketSize = 4096;
// Packet counts above this are replaced by one more than it, so "5000000" becomes 1000001.
constexpr int kMaxPackets = 1000000;

using boost::algorithm::iequals;

// The log-file rule for one log-file argument (null when there is none).
// empty_is_none: the CLIENT form treats an empty argument as no argument.
void apply_log_file_rule(const char *argument, bool empty_is_none) {
    // A null argument leaves logging_enabled and log_file_path as they are.
    if (argument == nullptr) return;
    const std::string name = argument;
    // With empty_is_none an empty argument is ignored silently; otherwise it falls through to the
    // console warning below.
    if (name.empty() && empty_is_none) return;
    // The match is case-insensitive and anywhere in the name, so "C:\LOGS.TXT" and "run.log.old"
    // both turn logging on.
    if (boost::algorithm::icontains(name, ".log") || boost::algorithm::icontains(name, ".txt")) {
        logging_enabled = true;
        log_file_path = name;
        write_log(kTag, kStart, "Logging will be on.");
        return;
    }
    std::cout << "Warning: Logging option requires filename, You have entered '" << name
              << "'. Logging will be off for now." << std::endl;
}

// Protocol and IP version checks shared by CLIENT and STUN CLIENT.
bool check_protocol_and_version(const std::string &protocol, const std::string &ip_version,
                                ClientParameters *params) {
    // Matching ignores case; the stored copies are upper-cased, so "udp" reaches Client::connect
    // as "UDP".
    if (!iequals(protocol, "TCP") && !iequals(protocol, "UDP") && !iequals(protocol, "ICMP")) {
        write_log(kTag, kStart, "ERROR: Please enter correct protocol type: TCP/UDP/ICMP");
        show_usage();
        return false;
    }
    params->protocol = boost::algorithm::to_upper_copy(protocol);
    if (!iequals(ip_version, "V4") && !iequals(ip_version, "V6")) {
        write_log(kTag, kStart, "ERROR: Please enter correct ip version: V4/V6");
        show_usage();
        return false;
    }
    params->ip_version = boost::algorithm::to_upper_copy(ip_version);
    return true;
}

// Packet size, number of packets and delay of the CLIENT form (positions 6-8).
bool check_client_numbers(const char *const argv[], ClientParameters *params) {
    // isnumeric admits only non-empty digit strings, so signs and blanks fail. decimal_value
    // saturates, so "99999999999" becomes INT_MAX and is then rejected as too large. A size of 0
    // passes.
    if (!isnumeric("packetSize", argv[6])) return false;
    params->packet_size = decimal_value(argv[6]);
    if (params->packet_size > kMaxPacketSize) {
        write_log(kTag, kStart,
                  "ERROR: PacketSize is greater than allowed length " +
                      std::to_string(kMaxPacketSize) + ". Please correct it");
        return false;
    }
    if (!isnumeric("numberOfPackets", argv[7])) return false;
    params->number_of_packets = decimal_value(argv[7]);
    if (params->number_of_packets > kMaxPackets) {
        std::cout << "NumberOfPackets value is set to " << kMaxPackets + 1 << std::endl;
        params->number_of_packets = kMaxPackets + 1;
    }
    if (!isnumeric("delay_in_ms", argv[8])) return false;
    // The delay has no upper bound beyond the INT_MAX saturation of decimal_value.
    params->delay_ms = decimal_value(argv[8]);
    return true;
}

// suppress_result_file is cleared only after parsing succeeded, so a rejected command line leaves
// it unchanged.
int start_client(const char *const argv[], int argc, bool stun) {
    ClientParameters params;
    if (!parse_client_arguments(argv, argc, stun, &params)) return 1;
    Client client;
    suppress_result_file = false;
    const int result = client.connect(params.number_of_packets, params.delay_ms, params.protocol,
                                      params.ip_version, params.server_ip, params.server_port,
                                      params.packet_size, params.downlink);
    // Any status other than 1 from connect counts as success.
    return result == 1 ? 1 : 0;
}

namespace {

// The one console line of a server that could not start, and its status.
int cannot_start(const char *transport, uint16_t port, const std::string &why) {
    std::cerr << "Could not start the " << transport << " server on port " << port << ": " << why
              << std::endl;
    return 1;
}

}  // namespace

int start_server(const char *const argv[], int argc, bool stun) {
    uint16_t port = 0;
    if (!parse_server_arguments(argv, argc, stun, &port)) return 1;
    try {
        // A server that cannot start has logged the details (when there is a
        // log); the console gets the one line a script can act on.
        std::string why;
        // The TCP server opens first; if the UDP server then fails, returning destroys the TCP
        // server before cannot_start's line is printed.
        const std::unique_ptr<tcp_server> tcp = tcp_server::open(io_service, port, &why);
        if (!tcp) return cannot_start("TCP", port, why);
        const std::unique_ptr<udp_server> udp = udp_server::open(io_service, port, &why);
        if (!udp) return cannot_start("UDP", port, why);
        std::cout << "Vantrip server started...." << std::endl;
        write_log(kTag, "", "\nWaiting for connection....111111");
        // The service may have been stopped by earlier work, and run returns at once on a stopped
        // service, so it is restarted first. run then blocks until the service has no work left or
        // is stopped.
        io_service.restart();
        io_service.run();
        // Leaving the scope destroys the UDP server, then the TCP server.
    } catch (const std::exception &e) {
        // Exceptions thrown by open or by handlers running inside io_service.run arrive here.
        write_log(kTag, kStart, std::string("Error: ") + e.what());
        return 1;
    }
    return 0;
}

int start_stop(const char *const argv[], int argc) {
    std::string server_ip;
    uint16_t port = 0;
    if (!parse_stop_arguments(argv, argc, &server_ip, &port)) return 1;
    Client client;
    // STOP always exits with 0 once its arguments parse, whatever kill_server returns.
    client.kill_server(server_ip, port);  // the request is sent once; its outcome is only logged
    return 0;
}

}  // namespace

int vantrip_main(int argc, const char *const argv[]) {
    // At least two arguments are needed before anything else is looked at.
    if (argc < 3) {
        show_usage();
        return 1;
    }
    const std::string first = argv[1];
    // The help words are compared exactly and only in the first position, so "HELP" falls through
    // to Start and is reported as an incorrect parameter.
    if (first == "?" || first == "--help" || first == "help" || first == "-help") {
        show_usage();
        return 1;
    }
    // stun_mode is set before Start runs, so every mode sees it.
    stun_mode = iequals(first, "STUN");
    try {
        return Start(argv, argc, stun_mode) == 1 ? 1 : 0;
    } catch (const std::exception &e) {
        write_log(kTag, "main", std::string("exception caught: ") + e.what());
    } catch (...) {
        // Nothing we link throws anything else; still never end without a word.
        write_log(kTag, "main", "exception caught: unknown exception");
    }
    // Reached only after an exception was caught and logged.
    return 1;
}

int Start(const char *const argv[], int argc, bool stun) {
    // vantrip_main already guarantees argc >= 3, but Start checks again for its own callers; with
    // "STUN" the mode word sits one position later.
    if (argc < (stun ? 3 : 2)) {
        show_usage();
        return 1;
    }
    const std::string word = argv[stun ? 2 : 1];
    if (iequals(word, "CLIENT")) return start_client(argv, argc, stun);
    if (iequals(word, "SERVER")) return start_server(argv, argc, stun);
    if (iequals(word, "STOP")) return start_stop(argv, argc);
    // Any other mode word, in any case, ends here with status 1.
    write_log(kTag, kStart, "ERROR: Incorrect parameter provided: " + word);
    show_usage();
    return 1;
}

bool parse_client_arguments(const char *const argv[], int argc, bool stun,
                            ClientParameters *params) {
    // Each position after the mode word moves up by one in the STUN form: the server ip is argv[4]
    // for CLIENT and argv[5] for STUN CLIENT.
    const int shift = stun ? 1 : 0;
    if (stun) {
        // STUN CLIENT takes protocol, version, ip and port, plus an optional log file as argv[7].
        if (argc != 7 && argc != 8) {
            show_usage();
            return false;
        }
        // Only the plain CLIENT form takes an empty log-file argument as none.
        apply_log_file_rule(argc == 8 ? argv[7] : nullptr, false);
    } else {
        // CLIENT takes eight fixed arguments, then optionally "downlink" and/or a log file. With
        // 11 arguments and argv[9] not "downlink", argv[10] is not used.
        if (argc < 9 || argc > 11) {
            show_usage();
            return false;
        }
        const char *log_argument = nullptr;
        if (argc >= 10) {
            if (iequals(std::string(argv[9]), "downlink")) {
                // The global flag is set here, before the remaining checks; a later failure leaves
                // it set.
                downlink_mode = true;
                if (argc == 11) log_argument = argv[10];
            } else {
                log_argument = argv[9];
            }
        }
        apply_log_file_rule(log_argument, true);
    }

    const std::string server_ip = argv[4 + shift];
    // Only the literal word "localhost", in any case, is refused; other host names pass through to
    // connect unchanged.
    if (iequals(server_ip, "localhost")) {
        show_usage();
        write_log(kTag, kStart, "Do not use localhost, but its IP adress. Exiting...");
        return false;
    }
    if (!check_protocol_and_version(argv[2 + shift], argv[3 + shift], params)) return false;
    params->server_ip = server_ip;
    params->server_port = checkport("server_port", argv[5 + shift]);
    // checkport returns 0 for every failure, and 0 is never an accepted port.
    if (params->server_port == 0) return false;

    if (stun) {
        // STUN runs carry no count, delay or size; zeros are passed on to connect.
        params->number_of_packets = 0;
        params->delay_ms = 0;
        params->packet_size = 0;
        params->downlink = false;
        return true;
    }
    if (!check_client_numbers(argv, params)) return false;
    params->downlink = downlink_mode;
    return true;
}

bool parse_server_arguments(const char *const argv[], int argc, bool stun, uint16_t *port) {
    const int shift = stun ? 1 : 0;
    // SERVER takes a port and an optional log file: 3 or 4 arguments, one more after "STUN".
    if (argc != 3 + shift && argc != 4 + shift) {
        show_usage();
        return false;
    }
    // The log-file rule runs before the port check, so logging may already be on when a bad port
    // is reported.
    apply_log_file_rule(argc == 4 + shift ? argv[3 + shift] : nullptr, false);
    *port = checkport("server_port", argv[2 + shift]);
    return *port != 0;
}

bool parse_stop_arguments(const char *const argv[], int argc, std::string *server_ip,
                          uint16_t *port) {
    // The STOP positions do not shift after "STUN".
    if (argc != 4 && argc != 5) {
        show_usage();
        return false;
    }
    apply_log_file_rule(argc == 5 ? argv[4] : nullptr, false);
    *port = checkport("server", argv[3]);
    if (*port == 0) return false;
    *server_ip = argv[2];
    return true;
}

bool isnumeric(const std::string &name, const std::string &text) {
    // An empty string is rejected; "+5", "-1" and " 5" fail on their first character.
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    write_log(kTag, "isnumeric", "ERROR: Please enter the numeric value for " + name + "\n");
    show_usage();
    return false;
}

uint16_t checkport(const std::string &name, const std::string &text) {
    if (!isnumeric(name, text)) return 0;
    const int value = decimal_value(text);
    // "0" and "70000" fall outside the range; an overlong number saturates to INT_MAX in
    // decimal_value and is rejected here too.
    if (value >= 1 && value <= 65535) return static_cast<uint16_t>(value);
    write_log(kTag, "checkport", "ERROR: Please enter the value in range for " + name + "\n");
    show_usage();
    return 0;
}

// Conversion stops at the first non-digit, so "12a3" gives 12 and "" gives 0.
int decimal_value(const std::string &digits) {
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Checking after every digit keeps value at most INT_MAX * 10 + 9, well inside long long,
        // and saturates: "3000000000" gives INT_MAX.
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

namespace {

// The lines of the usage text; a null entry stands for the build line.
const char *const kUsageLines[] = {
    "------------------------------------------------------------------------------------------",
    nullptr,  // the build line
    "",
    "USAGE :",
    "*******",
    "VANTRIP :",
    "*******",
    "To run as a server:",
    "\tvantrip.exe SERVER <server port> <log_file>",
    "To run as a client:",
    "\tvantrip.exe CLIENT <protocol> <ip version> <server ip> <server port>",
    "\t\t<packetSize> <numberOfPackets> <delay_in_ms> <log_file>",
    "****",
    "STUN :",
    "****",
    "To run as a server:",
    "\tvantrip.exe STUN SERVER <server port>",
    "To run as a client:",
    "\tvantrip.exe STUN CLIENT <protocol> <ip version> <server ip> <server port>",
    "",
    "",
    "To stop the server: (On Vantrip/Stun client side)",
    "\tvantrip.exe STOP <server ip> <server port>\n",
    "NOTE: Use log_file (optional) at the end of command to stop or create/update \n a "
    "seperate log file\n",
    "",
    " Parameter\tValue\t\tDescription",
    " ---------\t-----\t\t-----------",
    "-Protocol\tTCP/UDP\t\tType of protocol to be used",
    "-IP Version\tV4/V6\t\tIP Version to be used",
    "-Server IP\tServer IP\tServer IP in V4 or V6 format",
    "-Server Port\t1-65535\t\tServer side port number on which server listen the request",
    "-Packet Size\tNumber\t\tIP Packet size",
    "-No. Of Packets\tNumber\t\tPacket Count",
    "-Delay in ms\tNumber\t\tMax RTT expected",
    "-Log_file\tC:\\Logs.log\tOnly txt & log file extension supported",
    "------------------------------------------------------------------------------------------",
};

std::string usage_line(const char *line) {
    // The single null entry of kUsageLines is replaced by the build line at print time.
    return line != nullptr ? std::string(line) : "Vantrip " + build_line(VANTRIP_BUILD_ID);
}

}  // namespace

// Each entry gets one trailing newline; entries that already end in "\n" therefore produce a blank
// line after them.
std::string usage_text() {
    std::string text;
    for (const char *line : kUsageLines) {
        text += usage_line(line);
        text += '\n';
    }
    return text;
}

void show_usage() {
    for (const char *line : kUsageLines) std::cout << usage_line(line) << std::endl;
}

std::string build_line(const std::string &id) {
    // The default id gets a line without a leading space; any other id is prefixed with a space.
    if (id == " _") return "Build: local_build";
    // Ids of three or more characters lose their last two, so "1.2.3 _" prints " Build: 1.2.3";
    // shorter ids are shown whole.
    return " Build: " + (id.size() < 3 ? id : id.substr(0, id.size() - 2));
}

// Restores every setting to its default, including suppress_result_file, which is true outside
// CLIENT and STUN CLIENT runs.
void reset_settings() {
    logging_enabled = false;
    log_file_path.clear();
    stun_mode = false;
    downlink_mode = false;
    suppress_result_file = true;
    // The restart lets the next run_one or run proceed even if the previous use left the service
    // stopped.
    io_service.restart();
}
