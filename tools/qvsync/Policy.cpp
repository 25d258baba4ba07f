/*
 * Makes the tool's decisions as functions of their arguments alone: no state is kept and nothing
 * is fetched or written, so the calls need no order. The choice of an update path and the check of
 * an address also give their reason as text, ready for the user. The others turn a size, a failure
 * or a try number into a time or a yes or no.
 */
#include "qvsync/Policy.h"


#include <algorithm>
#include <cctype>

namespace qvsync {

const char* HowName(How how)
{
    switch (how) {
    case How::Deltas: return "deltas";
    case How::WholeFile: return "whole-file";
    case How::None: break;
    }
    return "none";
}

// The first test that applies decides: a current copy stays untouched even with --prefer whole,
// and an unusable chain is ruled out before the preference is looked at.
Choice Choose(const Offer& offer, Prefer prefer)
{
    if (offer.current)
        return {How::None, std::nullopt};
    if (!offer.exists || !offer.deltasListed)
        return {How::WholeFile, std::nullopt};
    if (offer.localError)
        return {How::WholeFile, "the local copy cannot be read: " + *offer.localError};
    if (offer.chainError)
        return {How::WholeFile, "no delta chain leads to " + offer.manifestVersion + ": " + *offer.chainError};
    if (offer.chainLength == 0)
        return {How::WholeFile, "no delta starts at the local version " + offer.localVersion.value_or("?")};
    if (prefer == Prefer::Whole)
        return {How::WholeFile, "--prefer whole"};
    // A tie goes to the whole file: 1000 bytes against 1000 is no saving. Prefer::Deltas skips
    // this comparison.
    if (prefer == Prefer::Auto && offer.chainBytes >= offer.wholeBytes)
        return {How::WholeFile, "the delta chain (" + std::to_string(offer.chainBytes) +
                                    " bytes) is not smaller than the whole file (" + std::to_string(offer.wholeBytes) +
                                    " bytes)"};
    return {How::Deltas, std::nullopt};
}

std::optional<std::string> RefuseAddress(const std::string& uri, bool manifestIsRemote)
{
    const auto colon = uri.find(':');
    std::string scheme = colon == std::string::npos ? "" : uri.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "http" || scheme == "https")
        return std::nullopt;
    if (scheme == "file" && !manifestIsRemote)
        return std::nullopt;
    if (scheme == "file")
        return "the manifest came over the web, so its address '" + uri + "' may not name a local file";
    return "the address '" + uri + "' is not http, https or file";
}

std::chrono::seconds DefaultDeadline(uint64_t bytes)
{
    constexpr uint64_t kAllowance = 30;
    constexpr uint64_t kFloorBytesPerSecond = 16 * 1024;
    // Whole division: 1638400 bytes give 30 + 100 = 130 seconds.
    return std::chrono::seconds(kAllowance + bytes / kFloorBytesPerSecond);
}

bool IsTransient(FailureKind kind, long httpStatus)
{
    switch (kind) {
    case FailureKind::Connect:
    case FailureKind::Timeout:
    case FailureKind::Broken:
        return true;
    case FailureKind::HttpStatus:
        return httpStatus >= 500 || httpStatus == 408 || httpStatus == 429;
    default:
        return false;
    }
}

std::chrono::milliseconds Backoff(int attempt)
{
    // The clamp keeps the shift within int; attempt 6 gives 32000, cut to 30000.
    const int shift = std::clamp(attempt - 1, 0, 5);
    return std::min(std::chrono::milliseconds(1000 << shift), std::chrono::milliseconds(30000));
}

} // namespace qvsync
