// quarvel's pacing delay: a sleep that learns how far it overshoots and spins
// through the last stretch, for gaps more exact than a plain sleep gives.
//
// The estimate is kept per thread (each traffic thread learns its own
// overshoot, and no lock sits in the pacing path). Delays are in
// microseconds. Any thread may call every function.
#pragma once

#include <cstdint>

// Self-correcting delay: sleeps delay_us less the learnt overshoot (only when
// that is above 10 us), busy-waits on the monotonic clock to the deadline, then
// updates the estimate from the delay achieved.
void delay_kalman(uint64_t delay_us);

// The calling thread's Kalman state (x is the overshoot estimate in ns).
struct KalmanState {
    double Q = 0.00001;  // process noise
    double R = 0.1;      // measurement noise
    double x = 0.0;      // estimated overshoot of a delay, nanoseconds
    double P = 1.0;      // error variance of the estimate
    double K = 0.75;     // last gain
};
KalmanState delay_kalman_state();
