#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace lumo::site {

// Serves the files under one folder on loopback the way a distribution server does: with a
// validator (ETag from size and modification time, Last-Modified), Range and If-Range, so a
// download that ended early can be continued. Nothing outside the folder is served, nor
// anything but regular files. Each request is logged as one line in the common log format.
class UpdateSiteServer {
  public:
    UpdateSiteServer(std::filesystem::path root, std::FILE* log);
    ~UpdateSiteServer();
    UpdateSiteServer(const UpdateSiteServer&) = delete;
    UpdateSiteServer& operator=(const UpdateSiteServer&) = delete;

    // The first answer for `path` ("/flash/image.zip") hangs up once `bytes` of the file are
    // sent, as a dropped line would; the demo shows a download continuing with it.
    void CutOnce(const std::string& path, uint64_t bytes);

    // Listens on 127.0.0.1:`port` (0: any free port) on a thread of its own; the port, or 0.
    int Start(int port);
    void Stop();

  private:
    void Log(const std::string& line);

    std::filesystem::path root_;
    std::FILE* log_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, uint64_t> cuts_;
};

}  // namespace lumo::site
