/*
 * Takes the library's message callback once per process and steers each line by thread: to the
 * innermost live capture through a thread-local pointer, otherwise to the shared handler,
 * otherwise to stdout or stderr. Captures form a stack linked by outer_, so they must end in
 * reverse order of creation, on the thread that made them. Lines a capture still holds when it
 * ends are dropped unless release has passed them on.
 */
#include "common/library_messages.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "zentu_ext.h"

namespace zentu::kit {

namespace {

thread_local MessageCapture *t_capture = nullptr;

std::mutex g_handler_mu;
std::shared_ptr<const std::function<void(int, std::string_view)>> g_handler;

void pass_on(int stream, std::string_view text)
{
    std::shared_ptr<const std::function<void(int, std::string_view)>> handler;
    {
        // The lock covers only the copying of the pointer. The handler then runs unlocked, and the
        // copy keeps it alive if another thread replaces it meanwhile.
        std::lock_guard lock(g_handler_mu);
        handler = g_handler;
    }
    if (handler && *handler) {
        (*handler)(stream, text);
        return;
    }
    std::FILE *to = stream == ZENTU_STDOUT ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

struct MessageRouter {
    static void sink(int stream, const char *text, size_t len, void *)
    {
        if (MessageCapture *c = t_capture) {
            try {
                c->messages_.push_back({stream, std::string(text, len)});
                return;
            } catch (...) {
                // Out of memory: the line still goes on rather than being lost.
            }
        }
        pass_on(stream, std::string_view(text, len));
    }
    static void install()
    {
        static std::once_flag once;
        std::call_once(once, [] { zentuSetMessageSink(&MessageRouter::sink, nullptr); });
    }
};

void set_library_message_handler(std::function<void(int, std::string_view)> handler)
{
    MessageRouter::install();
    auto h = handler ? std::make_shared<const std::function<void(int, std::string_view)>>(std::move(handler))
                     : nullptr;
    std::lock_guard lock(g_handler_mu);
    g_handler = std::move(h);
}

MessageCapture::MessageCapture() : outer_(t_capture)
{
    MessageRouter::install();
    t_capture = this;
}

MessageCapture::~MessageCapture()
{
    t_capture = outer_;
}

std::string MessageCapture::text() const
{
    std::string t;
    for (const LibraryMessage &m : messages_)
        t += m.text;
    return t;
}

void MessageCapture::release()
{
    std::vector<LibraryMessage> lines;
    // Swapping first leaves this capture empty, so a second release does not repeat these lines.
    lines.swap(messages_);
    for (const LibraryMessage &m : lines) {
        if (outer_)
            outer_->messages_.push_back(m);
        else
            pass_on(m.stream, m.text);
    }
}

}  // namespace zentu::kit
