// quarvel's socket options, applied from its settings record.
//
// The one place where quarvel turns a record into socket options, for the
// client's socket and the listener's alike, built from the single options of
// common/sockopt.h. Called by the thread that owns the record.
#pragma once

#include "quarvel/settings.h"

// Applies quarvel's option sequence from settings to sock: buffer size (send
// buffer for a client record, receive buffer otherwise; a receiving UDP socket
// given no size asks for kUdpReceiveBufferDefault), congestion control,
// multicast time to live ("multicast ttl"), type of service when tos > 0
// ("setsockopt IP_TOS"), and for TCP the MSS and no-delay ("setsockopt
// TCP_NODELAY"). A refused MSS prints "WARNING: attempt to set TCP maxmimum
// segment size to %d failed.\nSetting the MSS may not be implemented on this
// OS.\n", a size read back different from the one asked for "WARNING: attempt
// to set TCP maximum segment size to %d, but got %d\n". Other failures are
// warnings and the sequence goes on, except that a congestion control the
// system refuses ends the process with status 1 after "Attempt to set '%s'
// congestion control failed: %s\n".
void SetSocketOptions(const thread_Settings *settings, int sock);
