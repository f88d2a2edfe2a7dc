// Receives that end when the expected answer is complete or the time limit
// has passed, whichever comes first. Both drive the process-wide io_service
// one completion at a time and leave no completion of their own pending.
// A stopped io_service (it stops itself when its last operation completes)
// is restarted at the start of a read.
#pragma once

#include <chrono>
#include <cstddef>

#include "vantrip/frontend/asio.h"
#include "vantrip/server/protocol.h"

// Both return when the read's outcome was known: the moment the expected
// answer came (taken as its receive completed, before anything the read
// does afterwards, such as its log entries), else the moment the read ended.
// A round trip is measured up to it.
using ReadEnd = std::chrono::steady_clock::time_point;

// data is the caller's zeroed kMaxMessageBytes buffer. expected == 12 selects
// the result form: the reply is read as an RTTResultPacket into result.
ReadEnd read_with_timeout_udp(asio_udp::socket &socket, int limit_ms, char *data,
                              std::size_t expected, asio_udp::endpoint &sender,
                              TwoWayDownlinkPacket &result);

ReadEnd read_with_timeout_tcp(asio_tcp::socket &socket, int limit_ms, char *data,
                              std::size_t expected);
