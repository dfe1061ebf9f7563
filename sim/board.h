// The simulated SIS8300 board as its driver presents it: a register file,
// the serial-interface registers handed to chip models, the arm and
// simulation requests and the sample memory read through the device file.
// Every request may be recorded in a trace and may be made to fail.
//
// Locking: the board's one lock (its recursive mutex) guards the register
// file, the trace, the faults and every chip model.  Models never lock it
// themselves; the board calls them with its lock held, and whatever reaches
// a model from outside the request path (tests, zentu-sim's set-up) does so
// through Board::locked().  Two leaf mutexes sit beside it, each guarding
// only its owner's state, taken while the board's lock may be held but never
// holding it or each other: the read gate's (read_gate.h) and the
// acquisition model's (acquisition_model.h), on which a sample read waits
// for an acquisition.  Sample reads run without the board's lock, so that a
// read may wait while registers are served.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "read_gate.h"

namespace zentu::sim {

// Driver request codes (Linux ioctl encoding, type letter 's').
inline constexpr uint32_t kRegReadCode = 0xC0087300u;   // read-write, 8 bytes, 0
inline constexpr uint32_t kRegWriteCode = 0xC0087301u;  // read-write, 8 bytes, 1
inline constexpr uint32_t kArmCode = 0xC0047303u;       // read-write, 4 bytes, 3
inline constexpr uint32_t kSimCode = 0x40107311u;       // write, 16 bytes, 17

enum class Req { Read, Write, Arm, Sim };

const char *to_string(Req kind);

// One driver request as the board saw it: for Read the value returned, for
// Write the value written, for Arm the command word, for Sim the first
// amplitude (all four are kept in Board::sim_amplitudes()).  err is 0 or the
// errno the request failed with.
struct TraceEntry {
    Req kind;
    uint32_t reg;
    uint32_t value;
    int err = 0;
    bool operator==(const TraceEntry &) const = default;
};

std::string to_string(const TraceEntry &e);

// A chip model behind one or more board registers.  Called with the board's
// lock held; state that tests reach is read and set through Board::locked().
class RegisterDevice {
public:
    virtual ~RegisterDevice() = default;
    virtual uint32_t read(uint32_t reg) = 0;
    virtual void write(uint32_t reg, uint32_t value) = 0;
};

// What the driver does beyond registers: acquisitions and sample memory.
class AcquisitionDevice {
public:
    virtual ~AcquisitionDevice() = default;
    // Arm request; returns 0 or an errno.
    virtual int arm(uint32_t command) = 0;
    virtual void set_sim(const std::array<int32_t, 4> &amplitudes) = 0;
    // Total size of the sample memory in bytes (the device file's size).
    virtual uint64_t memory_size() const = 0;
    // Fill out from sample memory at byte offset off; returns the bytes
    // produced (0 past the end) or a negative errno.  Called WITHOUT the
    // board's lock so that it may wait for an acquisition in progress.
    virtual long read(uint64_t off, std::span<std::byte> out) = 0;
};

class Board {
public:
    Board();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // ---- requests, as the device file delivers them ----
    // Each returns 0 or an errno.
    int reg_read(uint32_t reg, uint32_t &value);
    int reg_write(uint32_t reg, uint32_t value);
    int arm(uint32_t command);
    int set_sim(const std::array<int32_t, 4> &amplitudes);
    long read_samples(uint64_t off, std::span<std::byte> out);
    uint64_t file_size() const;

    // ---- wiring ----
    void attach(uint32_t reg, std::shared_ptr<RegisterDevice> dev);
    void set_acquisition(std::shared_ptr<AcquisitionDevice> acq);

    // ---- registers seen directly (no trace, no faults) ----
    uint32_t peek(uint32_t reg) const;
    void poke(uint32_t reg, uint32_t value);

    // ---- trace ----
    // The trace in memory is on from the start; a long-running server turns
    // it off, or hands each request to a sink as it happens.  The sink runs
    // with the board's lock held.
    void keep_trace(bool on);
    void set_trace_sink(std::function<void(const TraceEntry &)> sink);
    std::vector<TraceEntry> trace() const;
    std::vector<TraceEntry> take_trace();  // returns the trace and clears it
    void clear_trace();
    std::array<int32_t, 4> sim_amplitudes() const;

    // ---- faults ----
    // The next n requests fail with err.
    void fail_next(unsigned n, int err);
    // The k-th request from now (1 = the next one) fails with err, once.
    void fail_nth(unsigned k, int err);
    // Every request of one kind, or every register request on one register,
    // fails with err until clear_faults().
    void fail_kind(Req kind, int err);
    void fail_register(uint32_t reg, int err);
    void clear_faults();

    // Delay the replies to the next `count` sample reads (0: every read).
    void delay_reads(std::chrono::milliseconds delay, unsigned count = 0);
    // The device's side: waits out the delay of the read being served, or
    // less when reads are stopped.
    void wait_read_delay();

    // Hold the next `count` sample reads at the device: a held read gets no
    // reply until release_read() lets it go, oldest first.
    // await_held_reads() waits (at most `wait`) until n held reads wait.
    // release_read() first waits for a held read to arrive, then for the
    // device's reply to it; false when either did not come in time.
    // release_all_reads() lets every held read go and holds no more.
    void hold_reads(unsigned count);
    bool await_held_reads(unsigned n, std::chrono::milliseconds wait = std::chrono::seconds(10));
    bool release_read(std::chrono::milliseconds wait = std::chrono::seconds(10));
    void release_all_reads();
    // The device's side: read_begin() before serving a sample read (blocks
    // while the read is held), read_end() with its ticket after the reply.
    uint64_t read_begin();
    void read_end(uint64_t ticket);

    // On the way out: every held or delayed read goes on at once, and the
    // device answers it, and every later read, with EIO.
    void stop_reads();
    bool reads_stopped() const;

    // Run f with the board's lock held, to reach chip models consistently.
    template <class F> auto locked(F &&f) const
    {
        std::lock_guard lock(mu_);
        return f();
    }

private:
    int fault_for(Req kind, uint32_t reg);                         // lock held
    void record(Req kind, uint32_t reg, uint32_t value, int err);  // lock held

    // The register file and the request routing (board.cpp).
    mutable std::recursive_mutex mu_;
    std::map<uint32_t, uint32_t> regs_;
    std::map<uint32_t, std::shared_ptr<RegisterDevice>> devices_;
    std::shared_ptr<AcquisitionDevice> acquisition_;

    // The trace (board_trace.cpp).
    std::vector<TraceEntry> trace_;
    bool keep_trace_ = true;
    std::function<void(const TraceEntry &)> trace_sink_;
    std::array<int32_t, 4> sim_amplitudes_{};

    // Fault injection (board_faults.cpp).
    struct Faults {
        unsigned next_failing = 0;  // the next requests that fail, with next_failing_err
        int next_failing_err = 0;
        std::map<uint64_t, int> failing_at_request;  // absolute request index -> errno
        std::map<Req, int> failing_kinds;
        std::map<uint32_t, int> failing_registers;
    } faults_;
    uint64_t requests_seen_ = 0;

    // Delayed, held and stopped sample reads; locks itself.
    ReadGate read_gate_;
};

}  // namespace zentu::sim
