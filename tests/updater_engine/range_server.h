#pragma once

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/cache_home.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace lumo::test {

// One file on a loopback server that answers Range and If-Range the way the downloader
// expects of a good server (or ignores them), can hang up part-way, can answer with a
// scripted status first, and logs what every request asked for.
class RangeServer {
  public:
    struct Request {
        std::string range;
        std::string ifRange;
    };
    struct Scripted {
        int status;
        std::string retryAfter;  // "" for none
    };

    RangeServer() {
        server_.Server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            Serve(req, res);
        });
    }

    bool Start() { return server_.Start(); }
    void Stop() { server_.Stop(); }
    std::string Url() const { return server_.Url("/file"); }
    int Port() const { return server_.Port(); }

    // The body and its validator; an empty validator sends none.
    void SetFile(std::string body, std::string etag, std::string lastModified = {}) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        etag_ = std::move(etag);
        lastModified_ = std::move(lastModified);
    }
    void SetHonoursRange(bool honours) {
        std::lock_guard lock(mutex_);
        honoursRange_ = honours;
    }
    // A server (or a proxy before it) that answers Range without looking at If-Range.
    void SetHonoursIfRange(bool honours) {
        std::lock_guard lock(mutex_);
        honoursIfRange_ = honours;
    }
    // Called as each request arrives, before it is answered.
    void OnRequest(std::function<void()> call) {
        std::lock_guard lock(mutex_);
        onRequest_ = std::move(call);
    }
    // How the next request for a rest is answered, when not as asked.
    enum class Rest { AsAsked, FromElsewhere, NotSatisfiable };
    void AnswerNextRest(Rest rest) {
        std::lock_guard lock(mutex_);
        rest_ = rest;
    }
    // The next answer with a body hangs up once the file's first `offset` bytes are sent.
    void CutOnceAt(size_t offset) {
        std::lock_guard lock(mutex_);
        cutAt_ = offset;
    }
    // Answers given, in order, before the file is served.
    void Script(std::vector<Scripted> answers) {
        std::lock_guard lock(mutex_);
        script_.assign(answers.begin(), answers.end());
    }
    std::vector<Request> Log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

  private:
    void Serve(const httplib::Request& req, httplib::Response& res) {
        // The server library would answer Range by itself; this server decides on its own.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::lock_guard lock(mutex_);
        if (onRequest_) onRequest_();
        log_.push_back({req.get_header_value("Range"), req.get_header_value("If-Range")});
        if (!script_.empty()) {
            const Scripted answer = script_.front();
            script_.pop_front();
            res.status = answer.status;
            if (!answer.retryAfter.empty()) res.set_header("Retry-After", answer.retryAfter);
            res.set_content("<html>busy</html>", "text/html");
            return;
        }
        if (!etag_.empty()) res.set_header("ETag", etag_);
        if (!lastModified_.empty()) res.set_header("Last-Modified", lastModified_);
        size_t from = 0;
        const std::string range = req.get_header_value("Range");
        const std::string ifRange = req.get_header_value("If-Range");
        const std::string validator = !etag_.empty() ? etag_ : lastModified_;
        if (honoursRange_ && range.rfind("bytes=", 0) == 0 && range.back() == '-' &&
            (ifRange.empty() || ifRange == validator || !honoursIfRange_)) {
            size_t start = std::strtoull(range.c_str() + 6, nullptr, 10);
            const Rest rest = rest_;
            rest_ = Rest::AsAsked;
            if (rest == Rest::NotSatisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(body_.size()));
                return;
            }
            if (rest == Rest::FromElsewhere && start > 0) start -= 1;
            if (start < body_.size()) {
                from = start;
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(body_.size() - 1) + "/" +
                                                    std::to_string(body_.size()));
            }
        }
        const std::string rest = body_.substr(from);
        const size_t cut = cutAt_ > from ? cutAt_ - from : 0;
        cutAt_ = 0;
        if (cut == 0) {
            res.set_content(rest, "application/octet-stream");
            return;
        }
        res.set_content_provider(
            rest.size(), "application/octet-stream",
            [rest, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= cut) return false;  // hang up
                const size_t n = std::min(length, cut - offset);
                sink.write(rest.data() + offset, n);
                return true;
            });
    }

    HttpTestServer server_;
    mutable std::mutex mutex_;
    std::string body_;
    std::string etag_;
    std::string lastModified_;
    bool honoursRange_ = true;
    bool honoursIfRange_ = true;
    std::function<void()> onRequest_;
    Rest rest_ = Rest::AsAsked;
    size_t cutAt_ = 0;
    std::deque<Scripted> script_;
    std::vector<Request> log_;
};

}  // namespace lumo::test
