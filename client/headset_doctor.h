#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "device_link/adb_bridge.h"
#include "device_link/connection_doctor.h"

namespace lumo {

// What the doctor's thread reports to, from that thread.
class DoctorListener {
public:
    virtual ~DoctorListener() = default;
    // How many connection states have been applied so far (any thread).
    virtual uint64_t ConnectionChanges() = 0;
    virtual bool IsDeviceConnected() const = 0;
    // A diagnosis to show; when it is Ready after a preparation that began at
    // `changesAtStart`, the headset is connected unless the connection changed meanwhile.
    virtual void OnDiagnosis(const Diagnosis& diagnosis, std::optional<uint64_t> changesAtStart) = 0;
};

// Runs the connection doctor on a thread of its own, never on the GUI thread: the check after
// the start-up preparation, checks the user asks for, and, while the headset waits for the
// user (unauthorized, no permission, offline), a check every `interval`; as soon as adb sees
// the headset ready it runs the arrival's preparation (service restart and forward) and the
// whole check. Stop() ends it once the adb command or request in progress has ended.
class HeadsetDoctorThread {
public:
    HeadsetDoctorThread(ConnectionDoctor doctor, AdbBridge::Pause pause, std::string appDirectory,
                        std::chrono::milliseconds interval, DoctorListener& listener);
    ~HeadsetDoctorThread();
    HeadsetDoctorThread(const HeadsetDoctorThread&) = delete;
    HeadsetDoctorThread& operator=(const HeadsetDoctorThread&) = delete;

    void Start();
    // Asks the thread to end without waiting for it.
    void RequestStop();
    // True once the thread has ended (or was never started).
    bool HasEnded() const { return ended_.load(); }
    // RequestStop, then waits for the thread. Never call it from a thread its window calls
    // may be waiting for, unless calls to the window have been shut down.
    void Stop();

    // Whether the headset is on USB now (arrivals and removals tell it).
    void SetOnUsb(bool onUsb);
    // The start-up preparation has restarted the service: forward the port and check.
    void ForwardAndCheck();
    // The user asked for a check.
    void CheckNow();
    // A diagnosis made elsewhere (an arrival's): keep checking while it changes by itself.
    void Follow(const Diagnosis& diagnosis);

    // Held by every preparation, the arrival's too, so that two never overlap.
    std::mutex& PreparationMutex() { return preparation_; }

private:
    enum class Job { None, ForwardAndCheck, CheckNow, Recheck };
    void Run();
    void RunJob(Job job);
    void Prepare();
    void Report(const Diagnosis& diagnosis, std::optional<uint64_t> changesAtStart);
    // Waits `duration` unless the thread is asked to stop.
    void Pause(std::chrono::milliseconds duration);

    ConnectionDoctor doctor_;
    AdbBridge adb_;
    std::chrono::milliseconds interval_;
    DoctorListener& listener_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool onUsb_ = false;
    bool recheck_ = false;
    bool checkNow_ = false;
    bool forwardAndCheck_ = false;
    std::mutex preparation_;
    std::thread thread_;
    std::atomic<bool> ended_{true};
    // Set with the stop: ends an adb command in progress.
    std::atomic<bool> cancel_{false};
};

}  // namespace lumo
