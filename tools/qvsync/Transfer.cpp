/*
 * Fetches one address into a DownloadSink with libcurl, continuing after the bytes held when the
 * server's validators allow it. Fetch repeats TryOnce until a try succeeds or its failure is not
 * worth another. Each TryOnce sets up the shared curl handle afresh and passes a Try to the
 * callbacks: OnHeader collects validators, the first OnBody lets Begin choose between continuing
 * and starting anew, and later calls append. A callback can only stop the transfer, so it leaves
 * its reason in the Try, and TryOnce turns that or curl's own code into a FailureKind.
 */
#include "qvsync/Transfer.h"

#include "qvsync/Cli.h"
#include "qvsync/Policy.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace qvsync {

using qvtool::ToolError;

namespace {

// The freeing function is part of the type, so the smart pointers below store no function pointer
// and cannot be given the wrong one.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using CurlHandle = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>>;

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return text.size() >= n && ::strncasecmp(text.c_str(), prefix, n) == 0;
}

// A header value worth keeping: printable ASCII of modest length; anything else is dropped.
std::string HeaderValue(const std::string& line, size_t nameLength)
{
    // nameLength counts the colon too: with 5, the line 'ETag: "v1"' and its line end give '"v1"'.
    std::string value = line.substr(nameLength);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    const bool printable =
        std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
    // An overlong value is dropped and not cut, as a shortened validator would match nothing.
    // Refusing control characters also matters because the sink stores each value as one line of
    // its meta file.
    return printable && value.size() <= 512 ? value : "";
}

// "bytes FIRST-LAST/TOTAL"; false for anything else.
bool ParseContentRange(const std::string& text, uint64_t& first, uint64_t& last, std::string& total)
{
    // "bytes 4-9/10" gives first 4, last 9 and total "10". The total stays text, as a server may
    // send "*" for a length it does not know.
    if (!StartsWithNoCase(text, "bytes "))
        return false;
    const std::string rest = text.substr(6);
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return false;
    const auto number = [](const std::string& s, uint64_t& out) {
        // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull cannot
        // overflow.
        if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        out = std::stoull(s);
        return true;
    };
    total = rest.substr(slash + 1);
    return number(rest.substr(0, dash), first) && number(rest.substr(dash + 1, slash - dash - 1), last);
}

std::string TooLarge(uint64_t size, bool exact)
{
    return "it is larger than the " + std::to_string(size) + " bytes " +
           (exact ? "that the manifest announces" : "allowed for it");
}

// One try of a transfer, as the callbacks see it.
struct Try {
    CURL* curl = nullptr;
    DownloadSink* sink = nullptr;
    // The announced size when exact is true, else only an upper bound.
    uint64_t size = 0;
    bool exact = true;
    bool rangeAsked = false;
    uint64_t heldAtStart = 0;
    // Set once Begin has accepted the response and the sink has been started; until then no byte
    // may be appended.
    bool started = false;
    bool continued = false;
    // Counts the bytes of this try alone, while the sink's Held also includes those of earlier
    // ones.
    uint64_t received = 0;
    qvtool::Progress* bar = nullptr;
    // The headers of the latest response (a redirect's are replaced by its target's).
    Validators validators;
    std::string contentRange;
    // Unlike the fields above, this one is not cleared by a new status line; it serves only the
    // text of a refused redirect.
    std::string location;
    // A body of unknown size gets the deadline of the size the server announces, once it does.
    bool deadlineFromLength = false;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    // A failure found inside a callback, which can only stop the transfer.
    std::optional<FailureKind> failure;
    std::string failureText;

    void Fail(FailureKind kind, std::string text)
    {
        failure = kind;
        failureText = std::move(text);
    }

    // Decides, at the first body byte (or at the end of an empty body), whether the response
    // continues what is held or starts anew.
    bool Begin()
    {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            uint64_t first = 0, last = 0;
            std::string total;
            if (!rangeAsked) {
                Fail(FailureKind::BadResponse, "the server answers a request for the whole file with a part of it");
                return false;
            }
            // With 4 bytes held of an exact 10, "bytes 4-9/10" passes; "bytes 3-9/10" would repeat
            // a byte and "bytes 4-7/10" would stop short, so both are refused. Without an exact
            // size only the start and the order of the two numbers are checked.
            if (!ParseContentRange(contentRange, first, last, total) || first != heldAtStart ||
                last < first || (exact && (total != std::to_string(size) || last + 1 != size))) {
                Fail(FailureKind::BadResponse, "the server's partial answer (Content-Range '" + contentRange +
                                                   "') does not continue the " + std::to_string(heldAtStart) +
                                                   " bytes held");
                return false;
            }
            sink->Start(false, validators);
            continued = true;
        } else if (status == 200 || status == 0) {
            sink->Start(true, validators);
        } else {
            Fail(FailureKind::BadResponse, "unexpected HTTP status " + std::to_string(status));
            return false;
        }
        started = true;
        return true;
    }
};

size_t OnHeader(char* data, size_t size, size_t count, void* context)
{
    auto& t = *static_cast<Try*>(context);
    // curl hands over one header line at a time, without a terminating zero, so the length must be
    // given.
    const std::string line(data, size * count);
    if (StartsWithNoCase(line, "HTTP/")) {
        // A status line opens a new response; without this reset, a redirect's validators could be
        // stored for the bytes of its target.
        t.validators = {};
        t.contentRange.clear();
    } else if (StartsWithNoCase(line, "etag:")) {
        t.validators.etag = HeaderValue(line, 5);
    } else if (StartsWithNoCase(line, "last-modified:")) {
        t.validators.lastModified = HeaderValue(line, 14);
    } else if (StartsWithNoCase(line, "content-range:")) {
        t.contentRange = HeaderValue(line, 14);
    } else if (StartsWithNoCase(line, "location:")) {
        t.location = HeaderValue(line, 9);
    }
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* context)
{
    auto& t = *static_cast<Try*>(context);
    const size_t bytes = size * count;
    // An exception must not pass through libcurl's C code, so a ToolError from the sink becomes a
    // Local failure here. Returning 0 for a block with bytes in it makes curl stop.
    try {
        if (!t.started && !t.Begin())
            return 0;
        // Tested before the append, so nothing beyond the bound is stored: with 8 bytes held of
        // 10, a block of 4 would make 12 and is refused as a whole. Held also covers the bytes of
        // earlier tries.
        if (t.sink->Held() + bytes > t.size) {
            t.Fail(FailureKind::TooLarge, TooLarge(t.size, t.exact));
            return 0;
        }
        t.sink->Append(data, bytes);
        t.received += bytes;
        if (t.bar)
            t.bar->Update(t.sink->Held());
        return bytes;
    } catch (const ToolError& e) {
        t.Fail(FailureKind::Local, e.what());
        return 0;
    }
}

int OnProgress(void* context, curl_off_t total, curl_off_t, curl_off_t, curl_off_t)
{
    auto& t = *static_cast<Try*>(context);
    // Applies only when neither an exact size nor a set timeout gave the deadline. A total of 0
    // means that no length is known yet, and a failure already noted must not be replaced.
    if (!t.deadlineFromLength || total <= 0 || t.failure)
        return 0;
    const auto limit = DefaultDeadline(static_cast<uint64_t>(total));
    if (std::chrono::steady_clock::now() - t.began <= limit)
        return 0;
    t.Fail(FailureKind::Timeout, "it took longer than the " + std::to_string(limit.count()) + " seconds allowed for its " +
                                     std::to_string(total) + " bytes");
    // Any value but 0 makes curl abort the transfer.
    return 1;
}

// Sorts curl's codes into the kinds that Fetch uses to decide on another try. Stops caused by the
// callbacks have no case here, because TryOnce looks at Try::failure first.
FailureKind KindOf(CURLcode rc)
{
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return FailureKind::Timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return FailureKind::Broken;
    case CURLE_HTTP_RETURNED_ERROR:
        return FailureKind::HttpStatus;
    case CURLE_FILESIZE_EXCEEDED:
        return FailureKind::TooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return FailureKind::BadResponse;
    default:
        return FailureKind::Other;
    }
}

// TryOnce fills the first four fields by position in its early returns, so their order must not
// change. The kind and text have a meaning only when ok is false.
struct TryResult {
    bool ok = false;
    FailureKind kind = FailureKind::Other;
    long status = 0;
    std::string text;
    // Bytes this try added, and whether it continued after what was held.
    uint64_t received = 0;
    bool continued = false;
};

} // namespace

std::optional<std::string> LocalPathOfFileUri(const std::string& uri)
{
    if (!StartsWithNoCase(uri, "file://"))
        return std::nullopt;
    std::string rest = uri.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::string host = rest.substr(0, slash);
    if (!host.empty() && ::strcasecmp(host.c_str(), "localhost") != 0)
        return std::nullopt;
    rest = rest.substr(slash);
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands.
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    // An encoded zero byte would end the path early in a C call such as stat, which would then
    // look at another file.
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    return path;
}

struct Transfer::Impl {
    TransferSettings settings;
    std::function<void(const std::string&)> note;
    CurlHandle curl;

    TryResult TryOnce(const std::string& uri, uint64_t size, bool exact, DownloadSink& sink, qvtool::Progress& bar);
};

Transfer::Transfer(TransferSettings settings, std::function<void(const std::string&)> note)
    : m_impl(std::make_unique<Impl>())
{
    // A static runs once for the whole process, however many Transfer objects there are; if it
    // failed, each later constructor throws as well.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw ToolError(std::string("libcurl does not start: ") + curl_easy_strerror(init));
    m_impl->settings = settings;
    m_impl->note = std::move(note);
    m_impl->curl.reset(curl_easy_init());
    if (!m_impl->curl)
        throw ToolError("libcurl does not start");
}

Transfer::~Transfer() = default;

void Transfer::SetWebOnly(bool webOnly)
{
    m_impl->settings.webOnly = webOnly;
}

TryResult Transfer::Impl::TryOnce(const std::string& uri, uint64_t size, bool exact, DownloadSink& sink,
                                  qvtool::Progress& bar)
{
    CURL* c = curl.get();
    // The handle still points to the Try, error buffer and headers of the last call, which are
    // gone. The reset clears these options but keeps open connections for reuse.
    curl_easy_reset(c);
    const auto localPath = LocalPathOfFileUri(uri);
    if (localPath) {
        // A local address must be a plain file: reading a FIFO or a device would never end.
        struct stat st {};
        if (::stat(localPath->c_str(), &st) != 0)
            return {false, FailureKind::Other, 0, "cannot read '" + *localPath + "': " + std::strerror(errno)};
        if (!S_ISREG(st.st_mode))
            return {false, FailureKind::Other, 0, "'" + *localPath + "' is not a regular file"};
    }
    Try t;
    t.curl = c;
    t.sink = &sink;
    t.size = size;
    t.exact = exact;
    t.bar = &bar;
    t.heldAtStart = sink.Held();
    const std::string ifRange = sink.IfRange();
    // Local files are read again whole; web ones continue when the server can prove the bytes
    // held are of the same version.
    t.rangeAsked = !localPath && t.heldAtStart > 0 && !ifRange.empty();
    // curl does not copy this list, so it must live until the transfer has ended.
    HeaderList headers;
    if (t.rangeAsked) {
        headers.reset(curl_slist_append(nullptr, ("If-Range: " + ifRange).c_str()));
        // "4-" asks for everything from byte 4 on. If-Range makes the server send the whole file
        // instead when its version has changed.
        curl_easy_setopt(c, CURLOPT_RANGE, (std::to_string(t.heldAtStart) + "-").c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    // Without an exact size the bound is a ceiling; the length the server announces then sets
    // the deadline.
    const uint64_t missing = exact && size > t.heldAtStart ? size - t.heldAtStart : size;
    const long deadline = settings.timeoutSeconds ? *settings.timeoutSeconds
                                                  : static_cast<long>(DefaultDeadline(missing).count());
    t.deadlineFromLength = !exact && !settings.timeoutSeconds;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, uri.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings.webOnly ? "http,https" : "file,http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Statuses from 400 on end as an error, so the text of an error page does not reach OnBody as
    // file content.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, deadline);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(deadline, 30L));
    // A stalled connection ends before the deadline does.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::min(deadline, 60L));
    // Stops early when the announced length is too large; OnBody counts the bytes for servers that
    // announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "qvsync/1.0");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // curl calls OnProgress only when this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    bar.Finish();
    if (t.continued)
        note(uri + ": continued after the " + std::to_string(t.heldAtStart) + " bytes held");
    else if (t.rangeAsked && t.started)
        note(uri + ": the server sends it whole; starting again from 0");

    TryResult result;
    result.received = t.received;
    result.continued = t.continued;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    const auto failed = [&](FailureKind kind, std::string text) {
        result.kind = kind;
        result.text = std::move(text);
        return result;
    };
    // Comes before curl's own code, which would say only that a callback stopped the transfer.
    if (t.failure)
        return failed(*t.failure, t.failureText);
    if (rc != CURLE_OK) {
        result.kind = KindOf(rc);
        if (rc == CURLE_HTTP_RETURNED_ERROR && result.status)
            result.text = "HTTP status " + std::to_string(result.status);
        else if ((rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS) && !t.location.empty())
            result.text = "it redirects to '" + t.location + "', which is not followed (" +
                          (*error ? error : curl_easy_strerror(rc)) + ")";
        else if (rc == CURLE_FILESIZE_EXCEEDED)
            result.text = TooLarge(size, exact);
        else
            result.text = *error ? error : curl_easy_strerror(rc);
        return result;
    }
    // An empty body never reaches OnBody, so the response is judged here and the sink still gets
    // its Start.
    if (!t.started && !t.Begin())
        return failed(*t.failure, t.failureText);
    if (exact && sink.Held() != size)
        return failed(FailureKind::BadResponse, "the body ended after " + std::to_string(sink.Held()) + " of the " +
                                                    std::to_string(size) + " bytes that the manifest announces");
    result.ok = true;
    return result;
}

TransferReport Transfer::Fetch(const std::string& uri, uint64_t size, bool exact, DownloadSink& sink,
                               const std::string& label)
{
    TransferReport report;
    const uint64_t heldBefore = sink.Held();
    // Asking for bytes after the last one would bring a 416, so no request is made and the report
    // shows 0 tries.
    if (exact && heldBefore == size && !sink.IfRange().empty()) {
        // Every byte came in an earlier run; what they are worth is the caller's check.
        report.resumedFrom = heldBefore;
        return report;
    }
    bool rangeRefused = false;
    for (int attempt = 0;; ++attempt) {
        qvtool::Progress bar(label, size, m_impl->settings.progress);
        const uint64_t heldNow = sink.Held();
        // Worked out before the try, as TryOnce may change what the sink holds; it mirrors the
        // condition under which TryOnce asks for a range.
        const bool resuming = heldNow > 0 && !sink.IfRange().empty() && !LocalPathOfFileUri(uri);
        ++report.tries;
        const TryResult r = m_impl->TryOnce(uri, size, exact, sink, bar);
        // Summed over the tries, so bytes fetched again after a restart count twice.
        report.received += r.received;
        if (attempt == 0 && r.continued)
            report.resumedFrom = heldBefore;
        if (r.ok)
            return report;
        if (r.kind == FailureKind::HttpStatus && r.status == 416 && resuming && !rangeRefused) {
            // The bytes held are no start of what the server has now: begin again from 0.
            rangeRefused = true;
            // Dropping the validators with the bytes leaves IfRange empty, so the next try asks
            // for no range. rangeRefused allows this restart once.
            sink.Start(true, {});
            m_impl->note(uri + ": the server cannot continue after " + std::to_string(heldNow) +
                         " bytes; starting again from 0");
            continue;
        }
        // With retries at 2 and no restart, attempts 0 and 1 may be followed by another and
        // attempt 2 throws, three tries in all. The bytes held stay in the sink, so the next try
        // can continue after them.
        if (attempt < m_impl->settings.retries && IsTransient(r.kind, r.status)) {
            const auto pause = Backoff(attempt + 1);
            m_impl->note(uri + ": " + r.text + "; trying again in " + std::to_string(pause.count() / 1000) + " s");
            std::this_thread::sleep_for(pause);
            continue;
        }
        // A status is passed on only when it was the failure itself; a body that broke off after a
        // 200 reports 0.
        throw TransferError(uri + ": " + r.text +
                                (report.tries > 1 ? " (after " + std::to_string(report.tries) + " tries)" : ""),
                            r.kind == FailureKind::HttpStatus ? r.status : 0);
    }
}

} // namespace qvsync
