// Work that may run beside the caller's.
#pragma once

#include <system_error>
#include <thread>

namespace QVPatchEngine {

// Starts work on a thread of its own; when no thread can be started, runs it here and now and
// returns a thread that is not joinable.
template <typename Work>
std::thread Beside(Work& work)
{
    try {
        return std::thread(work);
    } catch (const std::system_error&) {
        work();
        return {};
    }
}

} // namespace QVPatchEngine
