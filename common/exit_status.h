// The exit statuses of the traffic generators, defined once for both.
//
//   0  the test or the server ran, whatever it measured (a server interrupted
//      while no test runs ends with 0 as well);
//   1  a usage or option error: nothing was started and nothing was sent;
//   2  a network failure: a name that does not resolve, a connect or a bind
//      that fails, or a UDP test that no server answered.
//
// Errors found while the options are read end the process at once with
// kExitUsage; a name that does not resolve ends it with kExitNetwork. Failures
// found later, on any thread, are noted here, and main ends the process with
// exit_status() once its threads are done (as do the immediate exits of the
// signal handlers). A client process counts the failures of its streams and of
// its own listener; a server process only its listeners' (the return-direction
// clients a server starts for its peers belong to those peers' tests). Every
// function may be called from any thread, also from a signal handler.
#pragma once

constexpr int kExitRan = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNetwork = 2;

// Whose failure it is.
enum class FailureOf {
    kClient,    // a client stream: connect, no answer
    kListener,  // a listener: socket, bind, multicast join
};

// main, once the role is known: true for a client process, false for a server.
void exit_status_set_client(bool client);

// Notes a network failure; whether it counts depends on the process's role.
void exit_status_network_failure(FailureOf who);

// kExitNetwork when a counted failure was noted, else kExitRan.
int exit_status();
