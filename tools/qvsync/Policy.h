// The decisions of qvsync, apart from the work they decide: how to bring a copy up, which
// addresses to follow, how long a transfer may take and which failures are worth another try.
#pragma once

#include "qvsync/Options.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qvsync {

enum class How { None, Deltas, WholeFile };

// "none", "deltas", "whole-file".
const char* HowName(How how);

// What the choice looks at: the local copy and what the manifest offers for it.
struct Offer {
    bool current = false;
    bool exists = false;
    // Why the local copy's version cannot be read (a damaged container).
    std::optional<std::string> localError;
    std::optional<std::string> localVersion;
    std::string manifestVersion;
    bool deltasListed = false;
    // Why no chain can be chosen from the manifest's list (it stops short of the manifest's
    // version, say).
    std::optional<std::string> chainError;
    size_t chainLength = 0;
    uint64_t chainBytes = 0;
    uint64_t wholeBytes = 0;
};

struct Choice {
    How how = How::None;
    // Why the whole file is used although the manifest lists deltas; none when deltas were no
    // way at all (no copy, or none listed).
    std::optional<std::string> reason;
};

Choice Choose(const Offer& offer, Prefer prefer);

// Why an address may not be followed, or nothing. A manifest fetched over the web may send
// transfers to the web only; a local one may also name local files.
std::optional<std::string> RefuseAddress(const std::string& uri, bool manifestIsRemote);

// The time a transfer of so many bytes may take at least: a fixed allowance for connecting and
// waiting, and a floor speed for the bytes.
std::chrono::seconds DefaultDeadline(uint64_t bytes);

// What went wrong with one try of a transfer.
enum class FailureKind {
    Connect,     // no connection (refused, no route, name not resolved)
    Timeout,     // the deadline or the stall guard ended it
    Broken,      // the connection broke off or the body came short
    HttpStatus,  // the server answered with an error status
    TooLarge,    // more bytes than the manifest announces
    BadResponse, // a response that contradicts the request (ranges, lengths)
    Local,       // writing here failed
    Other,
};

// Connection troubles, timeouts and a server's passing trouble (5xx, 408, 429) are worth another
// try; what the server or this machine will answer the same way again is not.
bool IsTransient(FailureKind kind, long httpStatus);

// The pause before try number attempt (1 for the first retry): one second, doubled each time,
// at most thirty.
std::chrono::milliseconds Backoff(int attempt);

} // namespace qvsync
