// A capture of several channels, the channel-list syntax, and the files
// written of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentu::kit {

struct Capture {
    std::vector<unsigned> channels;  // channel numbers, in memory order
    std::size_t samples = 0;         // per channel
    std::vector<int16_t> data;       // channels x samples, row by row
    double clock_hz = 0;             // digitizer clock
    std::string time_utc;            // when it was taken, ISO 8601 (utc_now_iso8601)

    const int16_t *row(std::size_t i) const { return data.data() + i * samples; }
};

// The board's channels are 1 to kMaxChannel (an 8-channel firmware has
// fewer: the board check tells that).
inline constexpr unsigned kMaxChannel = 10;

// The one channel-list syntax of every front end: "1-4,7" -> {1, 2, 3, 4, 7}
// and "4-1" -> {4, 3, 2, 1}, in the order given.  Nothing on a syntax error,
// a channel outside 1..kMaxChannel or one named twice; then *why, if given,
// says which, with the list: "not a channel list: 1- (try 1-4,7)",
// "channel 11 is outside 1 to 10: 1,11", "channel 1 is named twice: 1,1".
std::optional<std::vector<unsigned>> parse_channel_list(const std::string &text, std::string *why = nullptr);

// The same checks for channels given as numbers (a Python or TANGO list);
// the list in *why is the numbers joined by commas.
std::optional<std::vector<unsigned>> check_channel_list(const std::vector<long long> &numbers,
                                                        std::string *why = nullptr);

// Write by the file's ending: .csv, .bin (raw int16, little-endian), else
// NumPy .npy (int16, shape channels x samples).  Returns an error text or "".
std::string write_capture(const Capture &c, const std::string &path);

// Write bytes to path, replacing it.  Returns an error text or "".
std::string write_file(const std::string &path, const std::string &bytes);

// The picture of write_svg (svg_picture.h) with what the capture alone says:
// its clock as the rate, no board facts.
std::string write_svg(const Capture &c, const std::string &path);

}  // namespace zentu::kit
