// Where libzentu's lines go through the kit: a capture takes its own
// thread's lines, in order and only those; the rest reach the front end's
// handler, or the library's own streams when there is none.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/library_messages.h"
#include "zentu.h"

namespace {

using zentu::kit::MessageCapture;

// A call that prints one line on standard error without a board.
void print_one()
{
    zentuValidateSel(-1, 0x1);
}
constexpr const char *kLine = "zentuValidateSel(): invalid file descriptor\n";

struct Handler {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> got;
    Handler()
    {
        zentu::kit::set_library_message_handler([this](int stream, std::string_view text) {
            std::lock_guard lock(mu);
            got.emplace_back(stream, std::string(text));
        });
    }
    ~Handler() { zentu::kit::set_library_message_handler({}); }
};

TEST(LibraryMessages, ACaptureTakesItsThreadsLinesAndNoOthers)
{
    Handler h;
    {
        MessageCapture c;
        print_one();
        std::thread([] { print_one(); }).join();  // another thread's line passes by
        ASSERT_EQ(c.messages().size(), 1u);
        EXPECT_EQ(c.messages()[0].stream, 2);
        EXPECT_EQ(c.text(), kLine);
        std::lock_guard lock(h.mu);
        ASSERT_EQ(h.got.size(), 1u);
        EXPECT_EQ(h.got[0], std::make_pair(2, std::string(kLine)));
    }
    print_one();  // the capture is gone: the handler has it
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.got.size(), 2u);
}

TEST(LibraryMessages, ReleaseHandsTheLinesOnInOrderToTheOuterCaptureOrTheHandler)
{
    Handler h;
    MessageCapture outer;
    std::vector<zentu::kit::LibraryMessage> lines;
    {
        MessageCapture inner;
        print_one();
        zentuSetSim(-1, 1, 2, 3, 4, 0);  // standard output's line, then its failure's
        lines = inner.messages();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, kLine);
        inner.release();
        EXPECT_TRUE(inner.messages().empty());
        ASSERT_EQ(outer.messages().size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(outer.messages()[i].stream, lines[i].stream);
            EXPECT_EQ(outer.messages()[i].text, lines[i].text);
        }
    }
    outer.release();
    std::lock_guard lock(h.mu);
    ASSERT_EQ(h.got.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(h.got[i], std::make_pair(lines[i].stream, lines[i].text));
}

TEST(LibraryMessages, WithoutAHandlerTheLinesGoToTheLibrarysStreams)
{
    testing::internal::CaptureStderr();
    print_one();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kLine);
}

}  // namespace
