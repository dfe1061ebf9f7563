/*
 * Puts the program's own malloc, calloc, realloc, free and nanosleep in front of the C library's,
 * so that calls can be counted on the way through. The allocation functions look up the real ones
 * with dlsym on first use, and a small static arena serves what dlsym asks for meanwhile. The
 * counters belong to a thread and only grow; a Counting object notes them at its start and returns
 * the difference at stop().
 */
#include "counting.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace {

// One flag per thread, not a depth: the stop() of an inner Counting would also end an outer one,
// so they must not nest on a thread.
thread_local bool counting = false;
thread_local zentu::bench::Counts counts;

// Until dlsym has found the C library's allocator (dlsym may itself allocate).
alignas(16) unsigned char boot_arena[4096];
size_t boot_used = 0;

// Hands out the arena from front to back and takes nothing back. Sizes are rounded up to 16 to
// keep each block aligned: 20 becomes 32.
void *boot_alloc(size_t n)
{
    n = (n + 15) & ~size_t{15};
    if (boot_used + n > sizeof boot_arena)
        return nullptr;
    void *p = boot_arena + boot_used;
    boot_used += n;
    return p;
}

bool in_boot_arena(const void *p)
{
    auto *c = static_cast<const unsigned char *>(p);
    return c >= boot_arena && c < boot_arena + sizeof boot_arena;
}

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;
bool resolving = false;

// The flag is set before the first dlsym, so an allocation made inside it goes to the arena
// instead of calling resolve() again without end.
void resolve()
{
    resolving = true;
    real_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
    real_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
    real_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    real_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

}  // namespace

extern "C" {

void *malloc(size_t n)
{
    if (!real_malloc) {
        if (resolving)
            return boot_alloc(n);
        resolve();
    }
    if (counting)
        ++counts.allocs;
    return real_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    if (!real_calloc) {
        if (resolving) {
            // Checked before multiplying, as a wrapped product would yield a block that is too
            // small.
            if (size && n > SIZE_MAX / size)
                return nullptr;
            void *p = boot_alloc(n * size);
            if (p)
                std::memset(p, 0, n * size);
            return p;
        }
        resolve();
    }
    if (counting)
        ++counts.allocs;
    return real_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    if (!real_realloc)
        resolve();
    if (counting)
        ++counts.allocs;
    if (p && in_boot_arena(p)) {
        // Not the C library's block: move it into one, never hand it over.
        // The arena does not record sizes; what follows p in it is at most
        // the rest of the arena.
        void *q = real_malloc(n);
        if (q) {
            const size_t avail =
                static_cast<size_t>(boot_arena + sizeof boot_arena - static_cast<unsigned char *>(p));
            std::memcpy(q, p, n < avail ? n : avail);
        }
        return q;
    }
    return real_realloc(p, n);
}

void free(void *p)
{
    // Arena blocks can be freed long after the lookup. The C library never issued them, so they
    // must not reach real_free.
    if (!p || in_boot_arena(p))
        return;
    if (!real_free)
        resolve();
    real_free(p);
}

// Counts the time requested, even if the sleep is interrupted. clock_nanosleep returns the error
// number, which is turned into the -1 and errno that nanosleep callers expect.
int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (counting) {
        ++counts.sleeps;
        counts.sleep_ns += int64_t{req->tv_sec} * 1000000000 + req->tv_nsec;
    }
    int e = clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

}  // extern "C"

namespace zentu::bench {

Counting::Counting() : at_start_(counts)
{
    counting = true;
}

Counts Counting::stop()
{
    // The destructor calls stop() again; on_ keeps that call from clearing the flag or changing
    // the result.
    if (on_) {
        counting = false;
        on_ = false;
        result_ = {counts.allocs - at_start_.allocs, counts.sleeps - at_start_.sleeps,
                   counts.sleep_ns - at_start_.sleep_ns};
    }
    return result_;
}

}  // namespace zentu::bench
