// Transfers with libcurl (file, http and https): each bounded by the bytes the manifest
// announces and by a deadline, tried again after passing failures, and resumed where the
// server allows it.
#pragma once

#include "qvsync/Cli.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qvsync {

// A transfer that failed once its retries were spent. httpStatus: the server's error status
// (404, say), 0 when the failure was none.
struct TransferError : qvtool::ToolError {
    TransferError(const std::string& what, long status) : qvtool::ToolError(what), httpStatus(status) {}
    long httpStatus = 0;
};

// What the server said identifies the bytes it sent, for resuming them later.
struct Validators {
    std::string etag;
    std::string lastModified;
};

// Where a transfer writes. It may hold the first bytes from an earlier try or run already.
class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    // Bytes already held.
    virtual uint64_t Held() const = 0;
    // The validator those bytes came with, for If-Range; empty when they cannot be resumed.
    virtual std::string IfRange() const = 0;
    // The response begins: from byte 0 (what is held is dropped) or after what is held.
    virtual void Start(bool fromZero, const Validators& validators) = 0;
    // Raises qvtool::ToolError when the bytes cannot be written.
    virtual void Append(const char* data, size_t size) = 0;
};

// Holds the whole body in memory; never resumed.
class MemorySink final : public DownloadSink {
public:
    uint64_t Held() const override { return m_text.size(); }
    std::string IfRange() const override { return {}; }
    void Start(bool, const Validators&) override { m_text.clear(); }
    void Append(const char* data, size_t size) override { m_text.append(data, size); }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

struct TransferSettings {
    // Each try's deadline; unset: DefaultDeadline of the bytes still missing.
    std::optional<int> timeoutSeconds;
    int retries = 3;
    bool progress = false;
    // Only http and https, redirects included (the manifest came over the web).
    bool webOnly = false;
};

struct TransferReport {
    // Bytes that came over the wire in this run, every try included.
    uint64_t received = 0;
    // Bytes held from an earlier run that the transfer continued after; 0 when it started anew.
    uint64_t resumedFrom = 0;
    int tries = 0;
};

class Transfer {
public:
    // note: where the transfer tells what it does (a retry, a resumption), for -v.
    Transfer(TransferSettings settings, std::function<void(const std::string&)> note);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Fetches uri into sink until it holds exactly size bytes; with exact false, at most size
    // bytes, however many the server sends. Raises TransferError saying what went wrong, once
    // the retries are spent.
    TransferReport Fetch(const std::string& uri, uint64_t size, bool exact, DownloadSink& sink, const std::string& label);

    // From now on only http and https, redirects included (for the addresses of a manifest that
    // came over the web).
    void SetWebOnly(bool webOnly);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The local path of a file:// address (host empty or "localhost", percent-escapes decoded);
// nothing when the address is not one.
std::optional<std::string> LocalPathOfFileUri(const std::string& uri);

} // namespace qvsync
