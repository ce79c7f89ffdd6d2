#pragma once
// The waits the HTTP client and its callers allow, and the TCP keep-alive of
// its connections: the program's own (program_patience(), patience.cpp), or
// the test binary's, which can shorten them.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvik::http {

/// The most bytes any JSON answer of the service may hold: 1 GiB. A listing
/// of a million files is about 213 MB, so no real answer comes near it,
/// while an answer that never ends (or declares more) fails long before it
/// could exhaust memory.
inline constexpr int64_t ANSWER_CAP = int64_t(1) << 30;

/// TCP keep-alive of every connection: how a transfer that waits without a
/// time-out finds out that its peer is gone. The kernel probes a connection
/// idle for `idle`, then every `interval`, and fails it after `count`
/// probes without an answer.
///
/// 45 s of silence before the first probe stays below the idle time-outs of
/// common NATs and load balancers (60 s and more), so the probes also keep
/// a live connection's mapping from being dropped; 9 probes 8 s apart let a
/// few lost ones pass on a lossy link. A vanished peer or a dropped mapping
/// (no answer, or a reset) then ends the transfer after 45 + 9 × 8 = 117 s,
/// within two minutes. A live service that sends nothing for ten minutes
/// while it works on a large part never fails: its TCP stack answers every
/// probe. (A peer that vanishes while sent bytes still wait for its
/// acknowledgement is found by the kernel's retransmission limit instead; a
/// TCP user time-out would also cut a live service that keeps its receive
/// window shut for longer, so none is set.)
struct KeepAlive {
    std::chrono::seconds idle{45};
    std::chrono::seconds interval{8};
    int count = 9;
};

/// How long the client and its callers wait for what a service may never
/// do. The program keeps these defaults (program_patience()); tests that
/// exercise the waits shorten them.
struct Patience {
    /// A connect that hangs, or a request left unanswered on a new
    /// connection, this long while a connection that answered before sits
    /// idle: the service takes no more connections (see Client).
    std::chrono::milliseconds connect{5000};
    /// A transfer (a request without a time-out) that moves no byte at all
    /// for this long fails, so that another attempt or a rerun resumes it.
    /// None by default: a stalled transfer waits until its connection fails
    /// (keep_alive). The `stall_timeout` setting sets it (stall_limit()).
    std::optional<std::chrono::milliseconds> transfer_stall;
    /// Set by the test binary only: the stall limit that any `stall_timeout`
    /// gives, in place of its seconds.
    std::optional<std::chrono::milliseconds> shortened_stall;
    KeepAlive keep_alive;
    /// The most bytes an answer read into memory (JSON) may hold; one that
    /// goes on fails as it passes this (message.hpp ANSWER_CAP).
    int64_t answer_cap = ANSWER_CAP;
    /// How long the first segment of a big file runs alone at most before a
    /// second stream starts beside it, to show whether more streams would
    /// gain (download_segments::Ramp); zero: every segment starts with the
    /// first one's answer. Zero by default: over a 50 ms round trip a ramp
    /// of 200 ms is too short for the second stream's new connection to
    /// show what it adds (it is still in slow start), and the probe kept
    /// one stream where eight go 4.5 times faster.
    std::chrono::milliseconds segment_ramp{0};

    /// The stall limit that a `stall_timeout` of `seconds` stands for.
    std::chrono::milliseconds stall_limit(std::chrono::seconds seconds) const {
        return shortened_stall.value_or(seconds);
    }
};

/// The waits of the program's clients: Patience's defaults. The test binary
/// (tarvik_loopback) links its own in place of this one, which reads
/// shorter waits and keep-alive figures from variables that only it knows;
/// the program reads none.
Patience program_patience();

}  // namespace tarvik::http
