// A thread that runs jobs one at a time, in the order given, so that work on
// one buffer (a hash, a read) overlaps the caller's work on another.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace zip {

class TZAWorker {
public:
    // Raises std::system_error when no thread can be started.
    TZAWorker();
    // Waits for the job in hand (dropping what it threw) and ends the thread.
    ~TZAWorker();
    TZAWorker(const TZAWorker&) = delete;
    TZAWorker& operator=(const TZAWorker&) = delete;

    // Waits for the job before (as Wait does), then hands this one over.
    void Run(std::function<void()> job);
    // Returns once the job in hand is done; raises what it raised.
    void Wait();

private:
    void Loop();

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> job_;   // the job waiting or running; empty when idle
    std::exception_ptr failure_;  // what the last job raised
    bool stop_ = false;
    std::thread thread_;  // last: starts once the members above are set up
};

}  // namespace zip
