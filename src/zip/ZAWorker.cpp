#include "zip/ZAWorker.h"

#include <utility>

namespace zip {

TZAWorker::TZAWorker() : thread_([this] { Loop(); }) {}

TZAWorker::~TZAWorker()
{
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return !job_; });
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TZAWorker::Run(std::function<void()> job)
{
    Wait();
    {
        std::lock_guard<std::mutex> hold(lock_);
        job_ = std::move(job);
    }
    changed_.notify_all();
}

void TZAWorker::Wait()
{
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return !job_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void TZAWorker::Loop()
{
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
        changed_.wait(hold, [this] { return job_ || stop_; });
        if (!job_) return;
        hold.unlock();
        std::exception_ptr failure;
        try {
            job_();
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        failure_ = failure;
        job_ = nullptr;
        changed_.notify_all();
    }
}

}  // namespace zip
