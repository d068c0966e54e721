/*
 * Streams files from a folder over HTTP so that a broken download can be resumed, and breaks one
 * off on demand. The GET handler set up in the constructor turns the request path into an open
 * descriptor with its validators, decides whether a requested range still applies, and gives
 * httplib a provider that reads the body piece by piece. Handlers and the logger run on server
 * threads, so one mutex guards both the pending cuts and the log.
 */
#include "tools/update_site/update_site_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace lumo::site {
namespace fs = std::filesystem;

namespace {

struct Served {
    std::shared_ptr<int> fd;  // closed with the last answer that reads it
    uint64_t size = 0;
    std::string etag;
    std::string lastModified;
};

std::string HttpDate(time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::array<char, 64> text{};
    std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text.data();
}

// The regular file `requestPath` names under `root`; none for anything else or anything a
// name or a link would carry outside the folder.
std::optional<Served> Open(const fs::path& root, const std::string& requestPath) {
    if (requestPath.empty() || requestPath[0] != '/' || requestPath.find('\0') != std::string::npos)
        return std::nullopt;
    for (const auto& part : fs::path(requestPath)) {
        if (part == "..") return std::nullopt;
    }
    std::array<char, PATH_MAX> resolved{};
    const std::string wanted = root.string() + requestPath;
    if (::realpath(wanted.c_str(), resolved.data()) == nullptr) return std::nullopt;
    const std::string inside = root.string() + "/";
    // Both sides are free of links, as the constructor made the root canonical. The slash matters:
    // with root /srv/site, /srv/site-old/a would otherwise match.
    if (std::string(resolved.data()).rfind(inside, 0) != 0) return std::nullopt;
    // Not blocking: opening a pipe planted in the folder would wait for a writer for ever,
    // and take a server thread with it. A regular file reads the same either way.
    const int fd = ::open(resolved.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    Served served;
    // Owned from here on, so the early return below closes the descriptor too.
    served.fd = std::shared_ptr<int>(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    served.size = static_cast<uint64_t>(info.st_size);
    char etag[64];
    // Size and modification time in nanoseconds, both in hex: 4096 bytes changed at 1 s and 5 ns
    // give "1000-3b9aca05", quotes included.
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    served.etag = etag;
    served.lastModified = HttpDate(info.st_mtim.tv_sec);
    return served;
}

}  // namespace

UpdateSiteServer::UpdateSiteServer(fs::path root, std::FILE* log)
    : root_(fs::weakly_canonical(root)), log_(log), server_(std::make_unique<httplib::Server>()) {
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::optional<Served> served = Open(root_, req.path);
        if (!served) {
            res.status = 404;
            res.set_content("Not found\n", "text/plain");
            return;
        }
        res.set_header("ETag", served->etag);
        res.set_header("Last-Modified", served->lastModified);
        res.set_header("Accept-Ranges", "bytes");
        // httplib has parsed Range before the handler runs and reads the result again afterwards,
        // so clearing it here yields the whole file.
        auto& ranges = const_cast<httplib::Request&>(req).ranges;
        // A rest of another version of the file is no rest: the whole file instead.
        const std::string ifRange = req.get_header_value("If-Range");
        if (!ifRange.empty() && ifRange != served->etag && ifRange != served->lastModified)
            ranges.clear();
        if (ranges.size() == 1 && ranges[0].first >= 0 &&
            static_cast<uint64_t>(ranges[0].first) >= served->size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(served->size));
            return;
        }
        uint64_t cut = 0;
        {
            // Looked up and erased under one lock, so parallel requests cannot share a cut. A 404
            // or 416 has returned already and leaves it pending.
            std::lock_guard lock(mutex_);
            const auto found = cuts_.find(req.path);
            if (found != cuts_.end()) {
                cut = found->second;
                cuts_.erase(found);
            }
        }
        const std::shared_ptr<int> fd = served->fd;
        res.set_content_provider(
            static_cast<size_t>(served->size), "application/octet-stream",
            [fd, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                // Offsets count from the start of the file, even for a range. With a cut of
                // 100000, full reads send 65536 bytes, then 34464, and the next call fails.
                if (cut != 0 && offset >= cut) return false;  // the line drops here
                std::array<char, 65536> buffer{};
                size_t want = std::min(length, buffer.size());
                if (cut != 0) want = std::min<size_t>(want, cut - offset);
                // pread takes its own offset and keeps no file position between calls. Reading
                // nothing, as when the file has shrunk, fails the answer, since its length is
                // already promised.
                const ssize_t got = ::pread(*fd, buffer.data(), want, static_cast<off_t>(offset));
                return got > 0 && sink.write(buffer.data(), static_cast<size_t>(got));
            });
    });
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        std::array<char, 64> when{};
        const time_t now = std::time(nullptr);
        std::tm parts{};
        ::localtime_r(&now, &parts);
        std::strftime(when.data(), when.size(), "%d/%b/%Y %H:%M:%S", &parts);
        std::string line = req.remote_addr + " - - [" + when.data() + "] \"" + req.method + " " +
                           req.path + " " + req.version + "\" " + std::to_string(res.status) + " -";
        const std::string range = req.get_header_value("Range");
        if (!range.empty()) line += " \"Range: " + range + "\"";
        Log(line);
    });
}

// The handlers and the thread use this object, so the thread must end before the members go;
// destroying a joinable std::thread would also terminate the program.
UpdateSiteServer::~UpdateSiteServer() {
    Stop();
}

void UpdateSiteServer::CutOnce(const std::string& path, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    cuts_[path] = bytes;
}

// Binds on the caller's thread, so the port is known at once, then waits up to five seconds for
// the listening thread to run before reporting it.
int UpdateSiteServer::Start(int port) {
    const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                                : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return 0;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            return 0;
        }
        std::this_thread::yield();
    }
    return bound;
}

// A repeated call, such as the destructor's, finds no joinable thread and returns. Not for use in
// a request handler, as the join waits for the server to finish.
void UpdateSiteServer::Stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

void UpdateSiteServer::Log(const std::string& line) {
    if (log_ == nullptr) return;
    // The mutex is not recursive, so callers must not hold it. Flushing each line lets a reader
    // follow the log live.
    std::lock_guard lock(mutex_);
    std::fprintf(log_, "%s\n", line.c_str());
    std::fflush(log_);
}

}  // namespace lumo::site
