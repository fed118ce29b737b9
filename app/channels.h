#pragma once
// The user interface's FPV channel tables: six analog bands of eight
// channels, the HDZero channel lists built on them, and the lookup that
// names the channel nearest to a frequency. Every place that shows or picks
// a channel goes through these, so all of them agree. The scan analysis of
// the receiver core keeps a table of its own on purpose.

#include <array>
#include <optional>
#include <string>
#include <vector>

struct Channel {
  char band = 'R';
  int number = 1;  // 1..8; HDZero's extras keep the number of the analog channel they sit on
  int mhz = 0;

  std::string name() const;  // "R1", "E1", "L8"
};

// Band letters in display order.
inline constexpr char kBands[] = "RFABEL";

// Channel 1 first; a letter that is not A, B, E, F or L gets Raceband.
std::array<int, 8> const& band_table(char band);
std::vector<Channel> analog_channels(char band);
// L1..L8 for 'L'; otherwise R1..R8 followed by E1, F1, F2 and F4.
std::vector<Channel> hdz_channels(char band);

// The analog channel nearest to mhz when one lies closer than 4 MHz; of two
// at exactly the same distance the earlier in the order R, F, A, B, E, L
// wins unless only the later one is in the preferred band.
std::optional<Channel> channel_at(double mhz, char prefer);
