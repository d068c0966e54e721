#include "updater_engine/http_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/tick_count.h"
#include "updater_engine/file_copy.h"
#include "updater_engine/part_store.h"

namespace lumo::updater {

std::atomic<int> downloadStopRequested{0};

namespace {

constexpr uint64_t kRestSliceMs = 100;

// Blanks and bytes from 0x80 up percent-encoded, as the Windows download layer sends an
// address a manifest writes plainly; everything else (existing %XX escapes included) stays.
std::string EscapeAddress(const std::string& url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(url.size());
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte >= 0x80) {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0F];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared by the curl callbacks.
class Transfer {
  public:
    // `keptPart`: true when `localPath` is a part of the store, whose validator is kept with
    // it. `resumeFrom`: the bytes already held there, asked to be continued as the version
    // `sentValidator`; 0 for a whole body.
    Transfer(const std::string& localPath, UpdateNotifyWindow* window,
             const DownloadOptions& options, CURL* curl, bool keptPart, uint64_t resumeFrom,
             std::string sentValidator)
        : localPath_(localPath),
          window_(window),
          options_(options),
          curl_(curl),
          keptPart_(keptPart),
          resumeFrom_(resumeFrom),
          sentValidator_(std::move(sentValidator)) {}

    ~Transfer() { CloseFile(); }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->Header(std::string_view(data, size * count))
                   ? size * count
                   : 0;
    }
    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        return static_cast<Transfer*>(self)->Body(data, size * count) ? size * count
                                                                      : CURL_WRITEFUNC_ERROR;
    }
    // Called by curl at least once a second, also while nothing arrives.
    static int OnTick(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
        auto* transfer = static_cast<Transfer*>(self);
        return transfer->StopWanted() || transfer->Stalled(downloaded) ? 1 : 0;
    }

    // True once nothing has arrived for the stall time-out.
    bool Stalled(curl_off_t downloaded) {
        const auto now = std::chrono::steady_clock::now();
        if (downloaded != lastDownloaded_ || lastActivity_.time_since_epoch().count() == 0) {
            lastDownloaded_ = downloaded;
            lastActivity_ = now;
            return false;
        }
        stalled_ = now - lastActivity_ >= options_.stallTimeout;
        return stalled_;
    }

    bool StopWanted() {
        if (downloadStopRequested.load() != 0) stopped_ = true;
        return stopped_;
    }

    // The end of the body: one last empty read, as the transfer loop sees it.
    void Finish() { Received(0); }

    bool CloseFile() {
        if (file_ == nullptr) return true;
        const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok && closed;
    }

    // The file of the accepted answer, opened at its first byte (or at its end, for an empty
    // body): until then whatever is kept stays untouched. A whole body replaces a kept part
    // only once its own validator is about to go with it.
    bool Begin() {
        if (file_ != nullptr) return true;
        if (keptPart_ && start_ == 0) KeepPartValidator(localPath_, {});
        file_ = std::fopen(localPath_.c_str(), start_ > 0 ? "abe" : "wbe");
        fileFailed_ = file_ == nullptr;
        if (fileFailed_) return false;
        if (keptPart_ && start_ == 0)
            KeepPartValidator(localPath_, !etag_.empty() ? etag_ : lastModified_);
        return true;
    }

    // After a cancel the caller still finds its file, as after a complete download; a kept
    // part is left as it is, never shrunk.
    bool EnsureFileAfterStop() { return file_ != nullptr || keptPart_ || Begin(); }

    bool stopped() const { return stopped_; }
    bool opened() const { return opened_; }
    bool badStatus() const { return badStatus_; }
    bool fileFailed() const { return fileFailed_; }
    bool tooLarge() const { return tooLarge_; }
    bool writeFailed() const { return writeFailed_; }
    bool stalled() const { return stalled_; }
    long status() const { return status_; }
    long retryAfterSeconds() const { return retryAfter_; }
    bool rangeRefused() const { return rangeRefused_; }
    // A whole answer that ended before it got past the part it repeats cannot be of the
    // version held: the part is dropped and the file fetched from zero.
    bool EndedWithinKeptPart() {
        if (skip_ > 0) rangeRefused_ = true;
        return skip_ > 0;
    }
    bool resumedBody() const { return resumedBody_; }

  private:
    static bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
        return line.size() >= prefix.size() &&
               ::strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
    }

    // The value of a header line, without the name, the blanks around it and the line end.
    static std::string ValueOf(std::string_view line, size_t nameLength) {
        line.remove_prefix(nameLength);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                                 line.back() == '\t')) {
            line.remove_suffix(1);
        }
        return std::string(line);
    }

    // "bytes <first>-<last>/<total or *>": true when it continues at `offset`.
    static bool RangeStartsAt(const std::string& contentRange, uint64_t offset) {
        if (!StartsWithNoCase(contentRange, "bytes ")) return false;
        const std::string first = std::to_string(offset) + "-";
        return contentRange.compare(6, first.size(), first) == 0;
    }

    // Seconds only; a date or anything odd counts as not given.
    static long ParseRetryAfter(const std::string& value) {
        if (value.empty() || value.size() > 9) return -1;
        long seconds = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') return -1;
            seconds = seconds * 10 + (c - '0');
        }
        return seconds;
    }

    // Called once per header line of every response, redirects included; the empty line ends
    // one response's headers.
    bool Header(std::string_view line) {
        if (StartsWithNoCase(line, "HTTP/")) {
            location_ = false;  // a new response begins
            etag_.clear();
            lastModified_.clear();
            contentRange_.clear();
            retryAfter_ = -1;
            return true;
        }
        if (StartsWithNoCase(line, "Location:")) location_ = true;
        if (StartsWithNoCase(line, "ETag:")) etag_ = ValueOf(line, 5);
        if (StartsWithNoCase(line, "Last-Modified:")) lastModified_ = ValueOf(line, 14);
        if (StartsWithNoCase(line, "Content-Range:")) contentRange_ = ValueOf(line, 14);
        if (StartsWithNoCase(line, "Retry-After:"))
            retryAfter_ = ParseRetryAfter(ValueOf(line, 12));
        if (line != "\r\n" && line != "\n") return true;
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        status_ = status;
        // An interim response, or a redirect that curl follows (a failure if it may not):
        // the file belongs to the response at the end of the chain, and is created only then.
        if (status < 200 || (status >= 300 && status < 400 && location_)) return true;
        if (status == 416 && resumeFrom_ > 0) {
            // The kept part is not a beginning of what the server holds now.
            rangeRefused_ = true;
            return false;
        }
        if (status >= 400) {
            // An error page is not the file: refuse it before anything is written.
            badStatus_ = true;
            return false;
        }
        if (file_ != nullptr) {
            // A second answer after the body of a first has begun would be joined to it.
            writeFailed_ = true;
            return false;
        }
        uint64_t start = 0;
        if (status == 206) {
            // Only the very rest that was asked for, of the very version held, is appended; any
            // other piece is refused, and the kept part forgotten. A server (or a proxy) that
            // ignores If-Range says which version its piece is of.
            const bool otherVersion =
                (!etag_.empty() || !lastModified_.empty()) && !OfVersionSent();
            if (resumeFrom_ == 0 || !RangeStartsAt(contentRange_, resumeFrom_) || otherVersion) {
                rangeRefused_ = true;
                return false;
            }
            start = resumeFrom_;
        }
        uint64_t skip = 0;
        if (status == 200 && resumeFrom_ > 0 && OfVersionSent()) {
            // The whole body of the very version held (Range was ignored on the way): its
            // first bytes are the kept part, passed over rather than written again, so the
            // part never shrinks.
            start = resumeFrom_;
            skip = resumeFrom_;
        }
        // Where the answer's first byte stands in the file.
        const uint64_t bodyStart = start - skip;
        curl_off_t length = -1;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // A body announced larger than it may be is refused before anything is written; the
        // bytes already held count towards the bound.
        if (bodyStart > options_.maxBytes ||
            (length > 0 && static_cast<uint64_t>(length) > options_.maxBytes - bodyStart)) {
            tooLarge_ = true;
            return false;
        }
        start_ = start;
        skip_ = skip;
        opened_ = true;
        resumedBody_ = start > 0;
        bodyBytes_ = start;
        const uint64_t total = length > 0 ? bodyStart + static_cast<uint64_t>(length) : 0;
        progress_.contentLength = total <= UINT32_MAX ? static_cast<uint32_t>(total) : 0;
        // A resumed body's progress starts at what is already held.
        progress_.received = static_cast<uint32_t>(std::min<uint64_t>(start, UINT32_MAX));
        pauseMark_ = options_.Now();
        lastNotify_ = 0;
        return !StopWanted();
    }

    // Whether the answer names the version If-Range asked for, by either of its validators.
    bool OfVersionSent() const {
        return !sentValidator_.empty() &&
               (etag_ == sentValidator_ || lastModified_ == sentValidator_);
    }

    bool Body(const char* data, size_t size) {
        if (!opened_ || StopWanted()) return false;
        if (skip_ > 0) {
            const size_t passed = static_cast<size_t>(std::min<uint64_t>(size, skip_));
            skip_ -= passed;
            data += passed;
            size -= passed;
            if (size == 0) return true;
        }
        if (!Begin()) return false;
        // Nothing past the bound is written: the file ends where the body overstepped it.
        if (size > options_.maxBytes - bodyBytes_) {
            tooLarge_ = true;
            return false;
        }
        bodyBytes_ += size;
        if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
            writeFailed_ = true;
            return false;
        }
        Received(size);
        return true;
    }

    void Received(size_t size) {
        progress_.received += static_cast<uint32_t>(size);
        const uint64_t now = options_.Now();
        const bool due = progress_.contentLength != 0 && now - lastNotify_ > kProgressIntervalMs;
        if (window_ != nullptr && (due || progress_.received == progress_.contentLength)) {
            lastNotify_ = now;
            UpdateNotifyPayload payload;
            payload.progress = &progress_;
            window_->OnUpdateNotify(UpdateNotify::Progress, payload);
        }
        if (size == 0 || !options_.throttle) return;
        if (now - pauseMark_ > 50) {
            // Rested in short slices, so that a cancel never waits out a long rest.
            for (uint64_t left = now - pauseMark_; left > 0 && !StopWanted();) {
                const uint64_t slice = std::min<uint64_t>(left, kRestSliceMs);
                options_.Sleep(slice);
                left -= slice;
            }
            pauseMark_ = options_.Now();
        }
    }

    const std::string& localPath_;
    UpdateNotifyWindow* window_;
    const DownloadOptions& options_;
    CURL* curl_;
    bool keptPart_;
    uint64_t resumeFrom_;
    std::string sentValidator_;
    uint64_t start_ = 0;  // where the accepted answer's body goes in the file
    uint64_t skip_ = 0;   // bytes of the answer still to pass over: they are the kept part
    std::string etag_;
    std::string lastModified_;
    std::string contentRange_;
    long retryAfter_ = -1;
    long status_ = 0;
    bool rangeRefused_ = false;
    bool resumedBody_ = false;
    FILE* file_ = nullptr;
    TransferProgress progress_;
    uint64_t pauseMark_ = 0;
    uint64_t lastNotify_ = 0;
    curl_off_t lastDownloaded_ = -1;
    uint64_t bodyBytes_ = 0;
    bool location_ = false;  // the current response names where to go next
    std::chrono::steady_clock::time_point lastActivity_{};
    bool opened_ = false;
    bool stalled_ = false;
    bool stopped_ = false;
    bool badStatus_ = false;
    bool fileFailed_ = false;
    bool writeFailed_ = false;
    bool tooLarge_ = false;
};

std::string UserAgent() {
    return "Agent" + std::to_string(platform::TickCountMs() / 1000);
}

// The result code of a finished request.
int Conclude(Transfer& transfer, CURLcode rc) {
    if (transfer.stopped()) {
        // A cancelled download counts as complete; the part written so far stays.
        if (!transfer.EnsureFileAfterStop()) return kDownloadFileFailed;
        return transfer.CloseFile() ? kDownloadOk : kDownloadReadFailed;
    }
    if (transfer.badStatus() || transfer.rangeRefused()) return kDownloadOpenFailed;
    if (transfer.tooLarge()) {
        transfer.CloseFile();
        return kDownloadReadFailed;
    }
    if (transfer.fileFailed()) return kDownloadFileFailed;
    if (transfer.writeFailed()) {
        transfer.CloseFile();
        return kDownloadReadFailed;
    }
    if (rc == CURLE_OK && transfer.EndedWithinKeptPart()) return kDownloadOpenFailed;
    if (rc != CURLE_OK) {
        if (!transfer.opened()) return kDownloadOpenFailed;
        transfer.CloseFile();
        return kDownloadReadFailed;
    }
    if (!transfer.Begin()) return kDownloadFileFailed;
    transfer.Finish();
    return transfer.CloseFile() ? kDownloadOk : kDownloadReadFailed;
}

// How one request ended, and whether trying again may help.
struct Outcome {
    int result = kDownloadOk;
    bool stopped = false;
    bool transient = false;
    bool rangeRefused = false;
    bool resumed = false;
    long retryAfterSeconds = -1;
};

bool TransientCurlError(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
    }
}

// One request for `url` into `localPath`; with `resumeFrom` above 0 only the rest of the
// version named by `validator` is asked for.
Outcome Attempt(const std::string& url, const std::string& localPath,
                UpdateNotifyWindow* notifyWindow, const DownloadOptions& options, bool keptPart,
                uint64_t resumeFrom, const std::string& validator) {
    Outcome outcome;
    InitCurlOnce();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    outcome.result = kDownloadOffline;
    if (!curl) return outcome;
    std::vector<std::string> lines = {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"};
    if (resumeFrom > 0) {
        lines.push_back("Range: bytes=" + std::to_string(resumeFrom) + "-");
        // A server whose version changed sends the whole new body instead of the rest.
        lines.push_back("If-Range: " + validator);
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, &curl_slist_free_all);
    for (const std::string& header : lines) {
        curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
        if (grown == nullptr) return outcome;
        headers.release();
        headers.reset(grown);
    }

    Transfer transfer(localPath, notifyWindow, options, curl.get(), keptPart, resumeFrom,
                      validator);
    const std::string agent = UserAgent();
    CURL* c = curl.get();
    const std::string address = EscapeAddress(url);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once secured, always secured: an https address is never handed over to plain http.
    const bool secure = address.size() >= 8 && ::strncasecmp(address.c_str(), "https://", 8) == 0;
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadReadSize));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedLimit);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    if (!options.trustedCertificates.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.trustedCertificates.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnTick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    outcome.result = Conclude(transfer, rc);
    outcome.stopped = transfer.stopped();
    outcome.rangeRefused = transfer.rangeRefused();
    outcome.resumed = transfer.resumedBody();
    const long status = transfer.status();
    if (transfer.badStatus()) {
        outcome.transient = status >= 500 || status == 429;
        outcome.retryAfterSeconds = transfer.retryAfterSeconds();
    } else if (!outcome.stopped && !transfer.tooLarge() && !transfer.fileFailed() &&
               !transfer.writeFailed() && outcome.result != kDownloadOk) {
        outcome.transient = TransientCurlError(rc) || transfer.stalled();
    }
    return outcome;
}

// Rests `duration` in short slices; false as soon as a cancel comes.
bool Pause(std::chrono::milliseconds duration, const DownloadOptions& options) {
    for (uint64_t left = static_cast<uint64_t>(duration.count()); left > 0;) {
        if (downloadStopRequested.load() != 0) return false;
        const uint64_t slice = std::min<uint64_t>(left, kRestSliceMs);
        options.Sleep(slice);
        left -= slice;
    }
    return downloadStopRequested.load() == 0;
}

// Moves the finished body to where the caller wants it; the cache may be on another disk,
// and then the copy replaces whatever stands at the path (a link included) without writing
// through it. A cancel does not cut the copy short: the body is whole, and a kept whole body
// could not be continued.
bool Deliver(const std::string& partialPath, const std::string& localPath) {
    std::error_code ec;
    std::filesystem::rename(partialPath, localPath, ec);
    if (ec && !CopyReplacing(partialPath, localPath, DownloadedFileMode(), false)) return false;
    RemovePart(partialPath);
    return true;
}

}  // namespace

int DownloadToFile(const std::string& url, const std::string& localPath,
                   UpdateNotifyWindow* notifyWindow, const DownloadOptions& options) {
    if (options.resumed != nullptr) *options.resumed = false;
    // Without a cache folder a download still works, it only cannot be continued.
    const std::string partial = options.resume ? PartialDownloadPath(url) : std::string();
    const std::string& target = partial.empty() ? localPath : partial;
    bool startedOver = false;
    for (int attempt = 0;;) {
        const KeptPart kept =
            partial.empty() ? KeptPart{} : ReadKeptPart(partial, options.maxBytes);
        if (!partial.empty() && kept.bytes == 0) RemovePart(partial);
        if (kept.bytes > 0 && kept.bytes == options.maxBytes) {
            // Held whole already (the last byte came before the process was ended): asking for
            // the rest would only be refused, and the whole body fetched again.
            if (options.resumed != nullptr) *options.resumed = true;
            return Deliver(partial, localPath) ? kDownloadOk : kDownloadFileFailed;
        }
        const Outcome outcome = Attempt(url, target, notifyWindow, options, !partial.empty(),
                                        kept.bytes, kept.validator);
        if (outcome.stopped) {
            // The kept part waits in the cache; the caller still finds its file, as it would
            // after a cancel without one.
            if (!partial.empty() && outcome.result == kDownloadOk) {
                FILE* file = std::fopen(localPath.c_str(), "wbe");
                if (file == nullptr) return kDownloadFileFailed;
                std::fclose(file);
            }
            return outcome.result;
        }
        if (outcome.rangeRefused && !startedOver) {
            // What is held does not continue: once more from zero, at once.
            RemovePart(partial);
            startedOver = true;
            continue;
        }
        if (outcome.result == kDownloadOk) {
            if (partial.empty()) return kDownloadOk;
            if (options.resumed != nullptr) *options.resumed = outcome.resumed;
            return Deliver(partial, localPath) ? kDownloadOk : kDownloadFileFailed;
        }
        if (!outcome.transient || attempt >= options.retries) return outcome.result;
        std::chrono::milliseconds pause(1000LL << std::min(attempt, 16));
        if (outcome.retryAfterSeconds >= 0) {
            pause = std::min<std::chrono::milliseconds>(
                std::chrono::seconds(outcome.retryAfterSeconds), options.retryAfterCap);
        }
        ++attempt;
        // A cancel during the pause ends the download as a cancel during a read would.
        // The caller finds its file (what arrived stays; a kept part stays in the cache).
        if (!Pause(pause, options)) {
            FILE* file = std::fopen(localPath.c_str(), partial.empty() ? "abe" : "wbe");
            if (file == nullptr) return kDownloadFileFailed;
            std::fclose(file);
            return kDownloadOk;
        }
    }
}

}  // namespace lumo::updater
