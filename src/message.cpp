/*
 * Formats the library's messages and hands each one, as a single piece of text, to the installed
 * sink or to stdio. The sink and its context are copied together under a lock and used after it is
 * released, so a replaced sink may still receive a message already under way.
 */
#include "message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct Sink {
    ZentuMessageSink fn = nullptr;  // null: stdio
    void *ctx = nullptr;
};

// Held only to copy the pair, never while a sink runs: a sink may print or
// change the sink itself.
std::mutex sink_mu;
Sink sink_now;

Sink current_sink()
{
    std::lock_guard lock(sink_mu);
    return sink_now;
}

// Being noexcept, it ends the program if a sink throws.
void deliver(int stream, const char *text, size_t len) noexcept
{
    const Sink s = current_sink();
    if (s.fn)
        s.fn(stream, text, len, s.ctx);
    else
        std::fwrite(text, 1, len, stream == ZENTU_STDOUT ? stdout : stderr);
}

}  // namespace

void emit(int stream, const char *fmt, ...)
{
    // Printing may change errno, which callers may still need.
    const int saved_errno = errno;
    char local[512];
    va_list ap, again;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    // 511 characters fit beside the terminator; 512 take the heap path.
    if (n >= 0 && static_cast<size_t>(n) < sizeof local) {
        deliver(stream, local, static_cast<size_t>(n));
    } else if (n >= 0) {
        const size_t len = static_cast<size_t>(n);
        if (char *big = static_cast<char *>(std::malloc(len + 1))) {
            std::vsnprintf(big, len + 1, fmt, again);
            deliver(stream, big, len);
            std::free(big);
        } else {
            local[sizeof local - 2] = '\n';  // cut short rather than lost
            deliver(stream, local, sizeof local - 1);
        }
    }
    va_end(again);
    errno = saved_errno;
}

void emit_perror(const char *prefix)
{
    emit(ZENTU_STDERR, "%s: %s\n", prefix, std::strerror(errno));
}

void zentuSetMessageSink(ZentuMessageSink sink, void *ctx)
{
    std::lock_guard lock(sink_mu);
    sink_now = sink ? Sink{sink, ctx} : Sink{};
}

void zentuGetMessageSink(ZentuMessageSink *sink, void **ctx)
{
    const Sink s = current_sink();
    if (sink)
        *sink = s.fn;
    if (ctx)
        *ctx = s.ctx;
}
