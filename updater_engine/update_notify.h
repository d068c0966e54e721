#pragma once

#include <cstdint>
#include <string>

namespace lumo::updater {

// What the update worker and the downloader tell the updater's window, in the order the
// worker documents. The numbers are the ones the window's handlers are keyed by.
enum class UpdateNotify : int {
    Totals = 1001,          // payload.totals: {files of the update, sum of their sizes}
    FileDownloaded = 1002,  // payload.totals: {files downloaded so far, sum of their sizes}
    Progress = 1003,        // payload.progress: {content length, bytes received}
    CurrentFile = 1004,     // payload.fileName: the file about to be downloaded (or verified)
    DownloadError = 1005,   // payload.fileName
    VerifyError = 1006,     // payload.fileName
    PlaceError = 1007,      // payload.fileName
    Finished = 1008,        // payload.finished: 1 all done, 0 failed or cancelled
};

// Two unsigned 32-bit counts: files and bytes.
struct UpdateTotals {
    uint32_t files = 0;
    uint32_t bytes = 0;
};

// The content length the server announced (0: none) and the bytes received so far.
struct TransferProgress {
    uint32_t contentLength = 0;
    uint32_t received = 0;
};

// The data of one notification. Pointers are valid only during the call.
struct UpdateNotifyPayload {
    const UpdateTotals* totals = nullptr;
    const TransferProgress* progress = nullptr;
    const std::string* fileName = nullptr;
    int finished = 0;
};

// Implemented by the updater's window. Calls come from the worker thread and are
// synchronous: the worker waits until the window has handled each one, so the window may
// read the payload but must copy what it keeps.
class UpdateNotifyWindow {
  public:
    virtual ~UpdateNotifyWindow() = default;
    virtual void OnUpdateNotify(UpdateNotify code, const UpdateNotifyPayload& payload) = 0;
    // A message box owned by the window; returns when the user has closed it.
    virtual void ShowUpdateMessage(const std::string& text, const std::string& caption) = 0;
};

}  // namespace lumo::updater
