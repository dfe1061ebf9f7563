/*
 * Runs file writes on one background thread while the caller fills the next buffer. Buffer indices
 * go round: take() hands one out, write() queues it as a job, and run() passes it to the output
 * and returns the index to the free list. One mutex guards the queue, free list and flags; buffer
 * contents are touched outside it, by whichever side holds the index.
 */
#include "capture_writer.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace zentu::tools {

CaptureWriter::CaptureWriter(CaptureOutput &output, const kit::CaptureMeta &meta, const kit::Capture &shape,
                             unsigned buffers)
    : output_(output), meta_(meta), buffers_(std::max(buffers, 1u))
{
    // What grows capture by capture comes with each job.
    meta_.times_utc.clear();
    meta_.missing_captures.clear();
    for (std::size_t k = 0; k < buffers_.size(); ++k) {
        kit::Capture &c = buffers_[k];
        c.channels = shape.channels;
        c.samples = shape.samples;
        c.clock_hz = shape.clock_hz;
        c.data.resize(shape.channels.size() * shape.samples);
        free_.push_back(k);
    }
    // Started last, since run() uses the buffers and free list filled above.
    thread_ = std::thread([this] { run(); });
}

CaptureWriter::~CaptureWriter()
{
    {
        std::lock_guard lock(mu_);
        ending_ = true;
    }
    // The writer empties the queue before it ends, unless a write fails, so the join can last
    // several writes.
    changed_.notify_all();
    thread_.join();
}

std::optional<std::size_t> CaptureWriter::take()
{
    std::unique_lock lock(mu_);
    // With two buffers, takes give 1, then 0; a third waits until an index returns or a write
    // fails.
    changed_.wait(lock, [&] { return failure_ || !free_.empty(); });
    if (failure_)
        return std::nullopt;
    const std::size_t k = free_.back();
    free_.pop_back();
    return k;
}

void CaptureWriter::give_back(std::size_t k)
{
    {
        std::lock_guard lock(mu_);
        free_.push_back(k);
    }
    changed_.notify_all();
}

void CaptureWriter::push(Job job)
{
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void CaptureWriter::write(std::size_t k, std::size_t attempt, std::size_t complete,
                          std::vector<std::size_t> missing)
{
    push({k, attempt, complete, std::move(missing)});
}

void CaptureWriter::record_missing(std::size_t complete, std::vector<std::size_t> missing)
{
    push({std::nullopt, 0, complete, std::move(missing)});
}

void CaptureWriter::drain()
{
    std::unique_lock lock(mu_);
    // An empty queue is not enough: the last job has left it while still being written, which
    // busy_ shows.
    changed_.wait(lock, [&] { return failure_ || (jobs_.empty() && !busy_); });
}

std::optional<CaptureWriter::Failure> CaptureWriter::failure()
{
    std::lock_guard lock(mu_);
    return failure_;
}

void CaptureWriter::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
            // Woken with no jobs means ending_ is set. After a failure, jobs still queued stay
            // unwritten.
            if (jobs_.empty() || failure_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
        }
        std::string err;
        try {
            meta_.missing_captures = std::move(job.missing);
            if (job.buffer) {
                kit::Capture &c = buffers_[*job.buffer];
                meta_.times_utc.assign(1, c.time_utc);
                err = output_.add(c, meta_, job.attempt);
            } else {
                err = output_.record_missing(meta_);
            }
        } catch (const std::exception &e) {
            // An exception leaving the thread function would terminate the program, so it becomes
            // an error text.
            err = std::string("cannot write the capture: ") + e.what();
        }
        {
            std::lock_guard lock(mu_);
            busy_ = false;
            if (job.buffer)
                free_.push_back(*job.buffer);
            // Set under the same lock that frees the buffer, so take() cannot hand out the failed
            // capture's buffer for refilling.
            if (!err.empty())
                failure_ = Failure{err, job.complete, meta_.missing_captures.size(), job.buffer};
        }
        changed_.notify_all();
    }
}

}  // namespace zentu::tools
