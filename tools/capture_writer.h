// The captures of a repeated zentu-acq run written on a thread of their
// own, so that the board is armed and read for the next capture while the
// last one goes to its file.  A few capture buffers go round: the capturing
// thread takes a free one, fills it and hands it over; the writer writes the
// captures in the order handed over and gives each buffer back.  After the
// first failed write nothing more is written: the run stops with that
// write's message and counts the captures complete as of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_meta.h"
#include "capture_output.h"

namespace zentu::tools {

class CaptureWriter {
public:
    // What failed first, and how far the run had got when it was asked for.
    struct Failure {
        std::string message;
        std::size_t complete = 0;           // captures complete, counting the one being written
        std::size_t missing = 0;            // missing captures recorded before it
        std::optional<std::size_t> buffer;  // the capture whose write failed
    };

    // buffers captures of `shape`'s channels and samples (its data is not
    // used); meta holds what stays the same for the whole run.
    CaptureWriter(CaptureOutput &output, const kit::CaptureMeta &meta, const kit::Capture &shape,
                  unsigned buffers = 2);
    // Writes what was handed over, then ends the thread.
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // A free buffer, once the writer has given one back; none once a write
    // has failed.
    std::optional<std::size_t> take();
    kit::Capture &buffer(std::size_t k) { return buffers_[k]; }
    // Buffer k is not written after all (its capture did not complete).
    void give_back(std::size_t k);
    // Buffer k holds capture `attempt` (its time_utc set), the complete-th
    // of the run; missing lists the captures missing so far.
    void write(std::size_t k, std::size_t attempt, std::size_t complete, std::vector<std::size_t> missing);
    // Captures went missing: record them where the file takes them at once.
    void record_missing(std::size_t complete, std::vector<std::size_t> missing);

    // Waits until everything handed over is written or a write has failed.
    void drain();
    std::optional<Failure> failure();

private:
    struct Job {
        std::optional<std::size_t> buffer;  // none: missing captures only
        std::size_t attempt = 0, complete = 0;
        std::vector<std::size_t> missing;
    };
    void run();
    void push(Job job);

    CaptureOutput &output_;
    kit::CaptureMeta meta_;  // the writer thread's own
    std::vector<kit::Capture> buffers_;

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::vector<std::size_t> free_;
    bool busy_ = false, ending_ = false;
    std::optional<Failure> failure_;
    std::thread thread_;
};

}  // namespace zentu::tools
