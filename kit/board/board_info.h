// What a board is and how it stands, read from its registers and, through
// the serial interfaces, from its chips, without changing either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentu::kit {

struct AdcInfo {
    unsigned instance;
    uint8_t chip_id;
    uint8_t grade_reg;  // ADC register 0x02; speed grade in bits 5..4
    unsigned speed_grade;
    unsigned long max_clock_hz;  // 0: not known for this chip and grade
};

struct Si5326Info {
    uint8_t reg[256];        // as read; only the registers below are read
    bool reference_present;  // register 129 LOSX_INT clear
    bool locked;             // register 130 LOL_INT clear
    bool free_run;           // register 0 FREE_RUN
    unsigned bwsel;
    unsigned n1h, nc, n3;
    uint32_t n2_word;  // registers 40..42
    // The mode decides how the N2 word reads.  Without detection it is the
    // one whose F3 range holds fin / N3 (the two ranges do not overlap),
    // when the chip is locked; else unknown.
    std::string mode;         // "narrowband", "wideband" or "unknown"
    std::string mode_source;  // "dividers" or "detection"
    unsigned n2h, n2l;        // 0 when the mode is unknown
    unsigned long fin;        // the reference the output is computed for
    // fin * N2H * N2L / (N3 * N1H * NC) in lowest terms; 0/0 when unknown.
    uint64_t fout_num, fout_den;
    long double f3_hz, fout_hz;
};

struct ChannelLayout {
    unsigned channel;
    uint32_t start_blocks;  // channel start address register, 16-sample blocks
    bool selected;          // its bit in the sample control register is clear
};

struct BoardInfo {
    std::string device;
    uint32_t firmware_version, firmware_options;
    unsigned channels;         // 8 or 10
    bool single_channel_mode;  // firmware options bit 2 clear
    uint32_t id0, id1;         // firmware identification registers
    std::string id_text;       // their bytes as text, little-endian
    bool frontend;             // they hold the front end's text
    std::vector<AdcInfo> adcs;
    Si5326Info si5326;
    uint32_t clock_mux;
    std::string clock_source;  // "si5326", "onboard" or "unknown"
    uint32_t sample_control, sample_length;
    uint64_t samples_per_channel;  // (sample length + 1) * 16
    std::vector<ChannelLayout> layout;
};

// Read everything above from the board open as fd.  fin is the Si5326's
// reference in Hz (the board cannot tell it).  Throws std::runtime_error
// naming the request or interface that failed: a std::system_error with the
// request's errno when a request failed.
BoardInfo read_board_info(int fd, const std::string &device, unsigned long fin);

// Fill in what a clock detection found (it resets the Si5326).
void set_detected_mode(BoardInfo &info, int mode);

std::string board_info_text(const BoardInfo &info);
std::string board_info_json(const BoardInfo &info);

}  // namespace zentu::kit
