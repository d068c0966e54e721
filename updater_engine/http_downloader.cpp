#include "updater_engine/http_downloader.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/tick_count.h"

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
    Transfer(const std::string& localPath, UpdateNotifyWindow* window,
             const DownloadOptions& options, CURL* curl)
        : localPath_(localPath), window_(window), options_(options), curl_(curl) {}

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

    // Creates the file when the server answered but nothing arrived (stop set early).
    bool EnsureFile() { return file_ != nullptr || OpenFile(); }

    bool stopped() const { return stopped_; }
    bool opened() const { return opened_; }
    bool badStatus() const { return badStatus_; }
    bool fileFailed() const { return fileFailed_; }
    bool tooLarge() const { return tooLarge_; }
    bool writeFailed() const { return writeFailed_; }

private:
    // Opened once per download, for the response that carries the file; should a second
    // response ever come, the same file starts over rather than being opened again.
    bool OpenFile() {
        if (file_ != nullptr) {
            std::rewind(file_);
            return ::ftruncate(::fileno(file_), 0) == 0;
        }
        file_ = std::fopen(localPath_.c_str(), "wbe");
        fileFailed_ = file_ == nullptr;
        return file_ != nullptr;
    }

    static bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
        return line.size() >= prefix.size() && ::strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
    }

    // Called once per header line of every response, redirects included; the empty line ends
    // one response's headers.
    bool Header(std::string_view line) {
        if (StartsWithNoCase(line, "HTTP/")) {
            location_ = false;  // a new response begins
            return true;
        }
        if (StartsWithNoCase(line, "Location:")) location_ = true;
        if (line != "\r\n" && line != "\n") return true;
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        // An interim response, or a redirect that curl follows (a failure if it may not):
        // the file belongs to the response at the end of the chain, and is created only then.
        if (status < 200 || (status >= 300 && status < 400 && location_)) return true;
        if (status >= 400) {
            // An error page is not the file: refuse it before anything is written.
            badStatus_ = true;
            return false;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // A body announced larger than it may be is refused before anything is written.
        if (length > 0 && static_cast<uint64_t>(length) > options_.maxBytes) {
            tooLarge_ = true;
            return false;
        }
        if (!OpenFile()) return false;
        opened_ = true;
        bodyBytes_ = 0;
        progress_.contentLength =
            length > 0 && length <= static_cast<curl_off_t>(UINT32_MAX) ? static_cast<uint32_t>(length)
                                                                        : 0;
        progress_.received = 0;
        pauseMark_ = options_.Now();
        lastNotify_ = 0;
        return !StopWanted();
    }

    bool Body(const char* data, size_t size) {
        if (!opened_ || StopWanted()) return false;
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

}  // namespace

int DownloadToFile(const std::string& url, const std::string& localPath,
                   UpdateNotifyWindow* notifyWindow, const DownloadOptions& options) {
    InitCurlOnce();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return kDownloadOffline;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, &curl_slist_free_all);
    for (const char* header : {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"}) {
        curl_slist* grown = curl_slist_append(headers.get(), header);
        if (grown == nullptr) return kDownloadOffline;
        headers.release();
        headers.reset(grown);
    }

    Transfer transfer(localPath, notifyWindow, options, curl.get());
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
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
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

    if (transfer.stopped()) {
        // A cancelled download counts as complete; the part written so far stays.
        if (!transfer.EnsureFile()) return kDownloadFileFailed;
        return transfer.CloseFile() ? kDownloadOk : kDownloadReadFailed;
    }
    if (transfer.badStatus()) return kDownloadOpenFailed;
    if (transfer.tooLarge()) {
        transfer.CloseFile();
        return kDownloadReadFailed;
    }
    if (transfer.fileFailed()) return kDownloadFileFailed;
    if (transfer.writeFailed()) {
        transfer.CloseFile();
        return kDownloadReadFailed;
    }
    if (rc != CURLE_OK) {
        if (!transfer.opened()) return kDownloadOpenFailed;
        transfer.CloseFile();
        return kDownloadReadFailed;
    }
    if (!transfer.opened() && !transfer.EnsureFile()) return kDownloadFileFailed;
    transfer.Finish();
    return transfer.CloseFile() ? kDownloadOk : kDownloadReadFailed;
}

}  // namespace lumo::updater
