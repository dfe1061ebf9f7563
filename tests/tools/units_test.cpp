// The tools' number parsing: every written form of a whole number, exactness,
// the error each wrong text gets, and the messages that name an option's
// range in its own unit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

// A build without the tools registers none of these tests.
#if defined(ZENTU_TOOLKIT)
#include "cli.h"
#include "units.h"

namespace zentu::tools {
namespace {

// One row: the text, the largest value allowed, the expected error and the expected value. The
// value is compared only when the error is None, so the 0 in failing rows is a filler.
struct WholeCase {
    std::string text;
    uint64_t max;
    NumberError error;
    uint64_t value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// The quotes make the empty text and leading or trailing spaces visible in a failure.
void PrintTo(const WholeCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class Whole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(Whole, ReadsTheValueOrSaysWhatIsWrong)
{
    const auto &c = GetParam();
    auto p = parse_whole(c.text, c.max);
    EXPECT_EQ(p.error, c.error);
    if (c.error == NumberError::None) {
        EXPECT_EQ(p.value, c.value);
    }
}

// 2^64 - 1 has no exact double: it would round up to 2^64. The rows at this limit therefore fail
// if parsing ever goes through floating point.
constexpr uint64_t kMax = UINT64_MAX;
using E = NumberError;

// Plain suffixes are powers of 1000 and those with an i powers of 1024: 64k is 64000, 64Ki is
// 65536. A fraction is fine if the product is whole: 1.5Ki is 1536, but 0.3Ki is 307.2 and so
// NotWhole. 17179869184Gi is 2^34 times 2^30, or 2^64, just one too many. Negative zero is plain
// zero, and hex takes no suffix.
INSTANTIATE_TEST_SUITE_P(
    Forms, Whole,
    ::testing::Values(
        WholeCase{"16384", kMax, E::None, 16384}, WholeCase{"0x4000", kMax, E::None, 0x4000},
        WholeCase{"0XfF", kMax, E::None, 255}, WholeCase{"1e6", kMax, E::None, 1000000},
        WholeCase{"1.5e3", kMax, E::None, 1500}, WholeCase{"2.5E+2", kMax, E::None, 250},
        WholeCase{"64k", kMax, E::None, 64000}, WholeCase{"64Ki", kMax, E::None, 65536},
        WholeCase{"1.5Ki", kMax, E::None, 1536}, WholeCase{"0.5Mi", kMax, E::None, 524288},
        WholeCase{"0.25Ki", kMax, E::None, 256}, WholeCase{"1Gi", kMax, E::None, 1073741824},
        WholeCase{"1.25G", kMax, E::None, 1250000000}, WholeCase{"4.5M", kMax, E::None, 4500000},
        WholeCase{"0", kMax, E::None, 0}, WholeCase{"-0", kMax, E::None, 0},
        WholeCase{"000.000", kMax, E::None, 0}, WholeCase{"1000e-3", kMax, E::None, 1},
        WholeCase{"+7", kMax, E::None, 7}, WholeCase{"18446744073709551615", kMax, E::None, kMax},
        WholeCase{"0xFFFFFFFFFFFFFFFF", kMax, E::None, kMax},
        WholeCase{"4294967295", 0xFFFFFFFFu, E::None, 0xFFFFFFFFu},
        // too large for the field, whatever the form
        WholeCase{"4294967296", 0xFFFFFFFFu, E::TooLarge, 0},
        WholeCase{"0x100000000", 0xFFFFFFFFu, E::TooLarge, 0}, WholeCase{"4Gi", 0xFFFFFFFFu, E::TooLarge, 0},
        WholeCase{"18446744073709551616", kMax, E::TooLarge, 0},
        WholeCase{"0x10000000000000000", kMax, E::TooLarge, 0}, WholeCase{"1e20", kMax, E::TooLarge, 0},
        WholeCase{"1e999999999999", kMax, E::TooLarge, 0},
        WholeCase{"99999999999999999999999", kMax, E::TooLarge, 0},
        WholeCase{"16Gi", kMax, E::None, uint64_t{16} << 30},
        WholeCase{"17179869184Gi", kMax, E::TooLarge, 0},
        // not exact
        WholeCase{"1.5", kMax, E::NotWhole, 0}, WholeCase{"1e-3", kMax, E::NotWhole, 0},
        WholeCase{"1.0001k", kMax, E::NotWhole, 0}, WholeCase{"0.3Ki", kMax, E::NotWhole, 0},
        WholeCase{"1e-999999", kMax, E::NotWhole, 0},
        WholeCase{"1.00000000000000000000001", kMax, E::NotWhole, 0},
        // below zero
        WholeCase{"-16", kMax, E::Negative, 0}, WholeCase{"-1e3", kMax, E::Negative, 0},
        // not numbers
        WholeCase{"", kMax, E::NotANumber, 0}, WholeCase{" 1", kMax, E::NotANumber, 0},
        WholeCase{"nan", kMax, E::NotANumber, 0}, WholeCase{"inf", kMax, E::NotANumber, 0},
        WholeCase{"0x", kMax, E::NotANumber, 0}, WholeCase{"0x1k", kMax, E::NotANumber, 0},
        WholeCase{"1e", kMax, E::NotANumber, 0}, WholeCase{"1x", kMax, E::NotANumber, 0},
        WholeCase{"k", kMax, E::NotANumber, 0}, WholeCase{".", kMax, E::NotANumber, 0},
        WholeCase{"1kk", kMax, E::NotANumber, 0}, WholeCase{"1 ", kMax, E::NotANumber, 0}));

TEST(Hz, TakesHzAndDecimalSuffixesButNoBinaryOnes)
{
    // The unit is optional after the suffix: 125MHz and 122.88M are both accepted, and the latter
    // is whole once scaled.
    EXPECT_EQ(parse_hz("125MHz").value, 125000000u);
    EXPECT_EQ(parse_hz("500kHz").value, 500000u);
    EXPECT_EQ(parse_hz("122.88M").value, 122880000u);
    EXPECT_EQ(parse_hz("64Ki").error, NumberError::NotANumber);
    EXPECT_EQ(parse_hz("125.5").error, NumberError::NotWhole);
    // 5000000000 exceeds the limit of 4294967295 given as the second argument.
    EXPECT_EQ(parse_hz("5G", 0xFFFFFFFFu).error, NumberError::TooLarge);
    // This form returns an optional, so the caller learns that a text is wrong but not why.
    EXPECT_EQ(parse_frequency("125e6"), 125000000u);
    EXPECT_EQ(parse_frequency("Hz"), std::nullopt);
}

TEST(Finite, RefusesNanAndInfinities)
{
    EXPECT_EQ(parse_finite("0.25").value, 0.25);
    // Compared exactly with the compiler's literal, so parsing must round to the same double.
    EXPECT_EQ(parse_finite("-1e-3").value, -1e-3);
    // Besides the spellings of nan, empty text, a trailing unit and a leading space are refused:
    // the whole text must be the number.
    for (const char *t : {"nan", "NaN", "-nan", "", "1s", " 1"})
        EXPECT_EQ(parse_finite(t).error, NumberError::NotANumber) << t;
    // Infinity is recognised as a value and gets its own error, unlike nan.
    for (const char *t : {"inf", "-infinity"})
        EXPECT_EQ(parse_finite(t).error, NumberError::NotFinite) << t;
    // Finite as written but beyond the range of a double, so it is TooLarge rather than NotFinite.
    EXPECT_EQ(parse_finite("1e999").error, NumberError::TooLarge);
    EXPECT_EQ(parse_real("nan"), std::nullopt);
}

// The messages the option helpers give, with the range in the option's unit
// and numbers printed as written, never with double's printing limits.
TEST(Messages, NameTheRangeInTheOptionsUnit)
{
    // Lowest value, highest value and unit; an empty unit leaves the numbers bare in the message.
    const WholeRange samples{16, 0xFFFFFFFFu, ""};
    // The range's maximum is not passed to the parser, so 4294967296 parses and it is whole_error
    // that finds it too large. The kind picks both the parser and the wording of the hint.
    auto whole = [&](const std::string &t, const WholeRange &r, WholeKind k = WholeKind::Count) {
        return whole_error(t, k == WholeKind::Frequency ? parse_hz(t) : parse_whole(t), r, k);
    };
    EXPECT_EQ(whole("1e6", samples), "");
    EXPECT_EQ(whole("4294967296", samples), "too large: 4294967296 (must be from 16 to 4294967295)");
    EXPECT_EQ(whole("8", samples), "out of range: 8 (must be from 16 to 4294967295)");
    // The parser's Negative error reads the same as a value below the minimum, such as 8.
    EXPECT_EQ(whole("-16", samples), "out of range: -16 (must be from 16 to 4294967295)");
    EXPECT_EQ(whole("1.5k", {0, UINT64_MAX, ""}), "");
    // 1.0005k is 1000.5. Not being whole is reported ahead of exceeding 100, and a minimum of 0 is
    // left out of the range text.
    EXPECT_EQ(whole("1.0005k", {0, 100, ""}), "not a whole number: 1.0005k (must be at most 100)");
    EXPECT_EQ(whole("abc", samples), "not a number: abc (try 16384, 0x4000, 16k or 16Ki)");
    // A maximum of UINT64_MAX counts as no limit, so only the lower bound is named.
    EXPECT_EQ(whole("0", {1, UINT64_MAX, "Hz"}, WholeKind::Frequency),
              "out of range: 0 (must be at least 1 Hz)");
    EXPECT_EQ(whole("12x", {1, UINT64_MAX, "Hz"}, WholeKind::Frequency),
              "not a frequency: 12x (try 125000000, 125e6 or 125M)");

    // Each bound is followed by a flag that excludes the bound itself: here 0 is refused and 86400
    // accepted.
    const RealRange timeout{0, true, 86400, false, "s"};
    // An infinite maximum means no upper bound and is not mentioned, yet the text inf is still
    // refused below.
    const RealRange noise{0, false, std::numeric_limits<double>::infinity(), false, "LSB"};
    auto real = [](const std::string &t, const RealRange &r) { return real_error(t, parse_finite(t), r); };
    EXPECT_EQ(real("0.5", timeout), "");
    EXPECT_EQ(real("86400", timeout), "");
    EXPECT_EQ(real("0", timeout), "out of range: 0 (must be above 0 s and at most 86400 s)");
    // 1e300 is a valid double, so this error comes from the range, and the message repeats the
    // text as typed.
    EXPECT_EQ(real("1e300", timeout), "too large: 1e300 (must be above 0 s and at most 86400 s)");
    EXPECT_EQ(real("nan", timeout), "not a number: nan (must be above 0 s and at most 86400 s)");
    EXPECT_EQ(real("inf", noise), "not a finite number: inf (must be at least 0 LSB)");
    EXPECT_EQ(real("-0.1", noise), "out of range: -0.1 (must be at least 0 LSB)");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((RealRange{-1, false, 0.1, true, ""}.describe()), "at least -1 and below 0.1");
    EXPECT_EQ(format_number(1e300), "1e+300");
    // 0.1 has no exact binary form; the short text must come back, not a long run of digits.
    EXPECT_EQ(format_number(0.1), "0.1");
}

}  // namespace
}  // namespace zentu::tools

#endif
