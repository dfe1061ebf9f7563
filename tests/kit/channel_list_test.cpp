// The channel-list syntax every front end takes: as text and as numbers,
// what it gives and how it refuses.
#include <gtest/gtest.h>

#include "capture/capture.h"

namespace {

using zentu::kit::check_channel_list;
using zentu::kit::parse_channel_list;

TEST(ChannelList, TextGivesTheChannelsInTheOrderWritten)
{
    struct Case {
        const char *text;
        std::vector<unsigned> want;
    };
    // A range runs in the direction written, so 4-1 counts down, and 3-3 is one channel. A leading
    // zero is accepted: 01 is channel 1.
    for (const Case &c :
         {Case{"1", {1}}, Case{"1-4,7", {1, 2, 3, 4, 7}}, Case{"4-1", {4, 3, 2, 1}}, Case{"10,01", {10, 1}},
          Case{"3-3", {3}}, Case{"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}) {
        std::string why;
        auto got = parse_channel_list(c.text, &why);
        // Fatal, because the next line dereferences got.
        ASSERT_TRUE(got) << c.text << ": " << why;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(ChannelList, EveryRefusalSaysWhyWithTheList)
{
    struct Case {
        const char *text, *why;
    };
    // 100 is refused as syntax, while 11 is a channel out of range. A range names the first
    // channel that fails, so 9-12 reports 11, and 4-1,2 expands to 4, 3, 2, 1 before the second 2
    // is found.
    for (const Case &c :
         {Case{"", "not a channel list:  (try 1-4,7)"}, Case{"1-", "not a channel list: 1- (try 1-4,7)"},
          Case{"-1", "not a channel list: -1 (try 1-4,7)"}, Case{"1,", "not a channel list: 1, (try 1-4,7)"},
          Case{"1,,2", "not a channel list: 1,,2 (try 1-4,7)"},
          Case{" 1", "not a channel list:  1 (try 1-4,7)"},
          Case{"100", "not a channel list: 100 (try 1-4,7)"},
          Case{"1-2-3", "not a channel list: 1-2-3 (try 1-4,7)"},
          Case{"0", "channel 0 is outside 1 to 10: 0"}, Case{"11", "channel 11 is outside 1 to 10: 11"},
          Case{"9-12", "channel 11 is outside 1 to 10: 9-12"}, Case{"1,1", "channel 1 is named twice: 1,1"},
          Case{"4-1,2", "channel 2 is named twice: 4-1,2"}}) {
        std::string why;
        EXPECT_FALSE(parse_channel_list(c.text, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

TEST(ChannelList, NumbersAreCheckedAsTextIs)
{
    struct Case {
        std::vector<long long> numbers;
        const char *why;  // "" where accepted
    };
    // The message shows the numbers joined by commas, as if typed, and an empty vector reads as
    // "no channels". A negative number is a range error here, where the text -1 is a syntax error.
    for (const Case &c :
         {Case{{2, 1}, ""}, Case{{10}, ""}, Case{{}, "not a channel list: no channels (try 1-4,7)"},
          Case{{0}, "channel 0 is outside 1 to 10: 0"}, Case{{1, 11}, "channel 11 is outside 1 to 10: 1,11"},
          Case{{-1}, "channel -1 is outside 1 to 10: -1"}, Case{{1, 1}, "channel 1 is named twice: 1,1"}}) {
        std::string why;
        auto got = check_channel_list(c.numbers, &why);
        // An accepted list must leave why empty, so this one check serves both kinds of case.
        EXPECT_EQ(why, c.why);
        if (!*c.why) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, std::vector<unsigned>(c.numbers.begin(), c.numbers.end()));
        }
    }
}

}  // namespace
