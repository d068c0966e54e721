/*
 * Runs the headset's checks and its preparation on a thread of its own and tells a listener what
 * they find. Other threads set flags under mutex_, and the loop in Run turns these into one job at
 * a time. RunJob works with mutex_ released; Report passes on the diagnosis and decides whether
 * the loop looks again unasked. Stopping needs both cancel_, given to the adb bridge and the
 * doctor, and stop_, which ends the loop and its waits.
 */
#include "client/headset_doctor.h"


namespace lumo {

HeadsetDoctorThread::HeadsetDoctorThread(ConnectionDoctor doctor, AdbBridge::Pause pause,
                                         std::string appDirectory, std::chrono::milliseconds interval,
                                         DoctorListener& listener)
    : doctor_(std::move(doctor)),
      // The preparation's pauses end at once when the window closes.
      adb_(std::move(appDirectory),
           pause ? std::move(pause) : AdbBridge::Pause([this](std::chrono::milliseconds d) { Pause(d); })),
      interval_(interval),
      listener_(listener) {
    adb_.SetCancel(&cancel_);
    doctor_.SetCancel(&cancel_);
}

HeadsetDoctorThread::~HeadsetDoctorThread() { Stop(); }

void HeadsetDoctorThread::Start() {
    // Cleared before the thread exists, or a quick end of Run could be overwritten. stop_ is not
    // reset, so a stopped object does not run again.
    ended_ = false;
    thread_ = std::thread([this] {
        Run();
        ended_ = true;
    });
}

void HeadsetDoctorThread::RequestStop() {
    cancel_ = true;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a waiter cannot miss it between testing its condition and
        // falling asleep.
        stop_ = true;
    }
    wake_.notify_all();
}

void HeadsetDoctorThread::Stop() {
    RequestStop();
    // May be called twice, but not from the thread itself, which cannot join itself.
    if (thread_.joinable()) thread_.join();
}

void HeadsetDoctorThread::SetOnUsb(bool onUsb) {
    std::lock_guard lock(mutex_);
    onUsb_ = onUsb;
    if (!onUsb) recheck_ = false;
}

void HeadsetDoctorThread::ForwardAndCheck() {
    {
        std::lock_guard lock(mutex_);
        forwardAndCheck_ = true;
    }
    wake_.notify_all();
}

void HeadsetDoctorThread::CheckNow() {
    {
        std::lock_guard lock(mutex_);
        checkNow_ = true;
    }
    wake_.notify_all();
}

void HeadsetDoctorThread::Follow(const Diagnosis& diagnosis) {
    {
        std::lock_guard lock(mutex_);
        recheck_ = onUsb_ && ChangesBySelf(diagnosis.health);
    }
    wake_.notify_all();
}

void HeadsetDoctorThread::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // Takes mutex_, so it must not be called with that lock held.
    wake_.wait_for(lock, duration, [&] { return stop_; });
}

void HeadsetDoctorThread::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        Job job = Job::None;
        // Requests are flags, not a queue: two ForwardAndCheck calls and one CheckNow made during
        // a job give one job of each, the forward first.
        if (forwardAndCheck_) {
            job = Job::ForwardAndCheck;
            forwardAndCheck_ = false;
        } else if (checkNow_) {
            job = Job::CheckNow;
            checkNow_ = false;
        } else if (recheck_) {
            // No USB event comes when the user allows debugging in the headset: look again.
            const bool asked = wake_.wait_for(lock, interval_, [&] {
                // Also tested when the time runs out, so a removal during the wait, which wakes
                // nobody, still prevents the recheck.
                return stop_ || forwardAndCheck_ || checkNow_ || !recheck_;
            });
            if (!asked) job = Job::Recheck;
        } else {
            wake_.wait(lock, [&] { return stop_ || forwardAndCheck_ || checkNow_ || recheck_; });
        }
        if (job == Job::None) continue;
        // The job locks mutex_ itself, and callers must not wait for slow adb work.
        lock.unlock();
        RunJob(job);
        lock.lock();
    }
}

void HeadsetDoctorThread::RunJob(Job job) {
    bool onUsb;
    {
        std::lock_guard lock(mutex_);
        onUsb = onUsb_;
    }
    // Held for the whole job with mutex_ taken inside it; the reverse order could deadlock.
    std::unique_lock preparation(preparation_);
    switch (job) {
        case Job::ForwardAndCheck: {
            const uint64_t since = listener_.ConnectionChanges();
            const AdbBridge::Result forward = adb_.Forward();
            Report(doctor_.CheckAfterPreparation(onUsb, forward), since);
            return;
        }
        case Job::CheckNow:
            // A working connection is only checked; without one, the request goes the way of a
            // recheck and may restart the service.
            if (listener_.IsDeviceConnected()) {
                Report(doctor_.CheckAll(onUsb), std::nullopt);
                return;
            }
            [[fallthrough]];
        case Job::Recheck: {
            const Diagnosis adb = doctor_.CheckAdb(onUsb);
            if (adb.health == HeadsetHealth::Ready) {
                Prepare();
            } else {
                Report(adb, std::nullopt);
            }
            return;
        }
        case Job::None: return;
    }
}

void HeadsetDoctorThread::Prepare() {
    const uint64_t since = listener_.ConnectionChanges();
    const bool restarted = adb_.RestartHeadsetService();
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
    }
    const AdbBridge::Result forward = adb_.Forward();
    bool onUsb;
    {
        // Read afresh, since the headset may have been unplugged during the restart.
        std::lock_guard lock(mutex_);
        onUsb = onUsb_;
    }
    Diagnosis diagnosis = doctor_.CheckAfterPreparation(onUsb, forward);
    // A service that could not be restarted is not ready, whatever adb lists.
    if (!restarted && diagnosis.health == HeadsetHealth::Ready) diagnosis.health = HeadsetHealth::ServiceSilent;
    Report(diagnosis, since);
}

void HeadsetDoctorThread::Report(const Diagnosis& diagnosis, std::optional<uint64_t> changesAtStart) {
    // A check cut short by the stop says nothing.
    if (cancel_.load()) return;
    // Called without mutex_, so the listener may call SetOnUsb or CheckNow from here.
    listener_.OnDiagnosis(diagnosis, changesAtStart);
    std::lock_guard lock(mutex_);
    // Uses the present onUsb_, not the job's copy: a headset removed meanwhile is not rechecked.
    recheck_ = onUsb_ && ChangesBySelf(diagnosis.health);
}

}  // namespace lumo
