// The lines libzentu prints, routed once for the whole process: by default
// each goes where the library writes it (standard output or standard
// error, byte for byte); a front end may send them elsewhere, and a call may
// collect those of its own thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zentu::kit {

struct LibraryMessage {
    int stream;        // 1: the library's standard-output lines; 2: its standard-error ones
    std::string text;  // one whole line, with its newline
};

// Where the lines go that no MessageCapture of their thread takes: the
// front end's choice, process-wide, set before its threads call the board
// (an empty function restores the library's own streams).  It runs on the
// thread of the library call that prints, inside that call, possibly on
// several threads at once; it must not throw.
void set_library_message_handler(std::function<void(int stream, std::string_view text)> handler);

// While alive, the library's lines printed on this thread are kept here
// instead, in order.  Captures nest: the innermost takes them.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    const std::vector<LibraryMessage> &messages() const { return messages_; }
    // The lines of both streams, in order, as one text.
    std::string text() const;
    // Hand the lines on to where they would have gone without the capture.
    void release();

private:
    friend struct MessageRouter;
    std::vector<LibraryMessage> messages_;
    MessageCapture *outer_;
};

}  // namespace zentu::kit
