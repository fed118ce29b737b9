/*
 * Builds the channel lists and the frequency lookup from one set of fixed tables in MHz.
 * analog_channels numbers a table's entries from 1, hdz_channels extends Raceband with entries
 * taken from other bands, and channel_at walks the analog lists in kBands order, which settles
 * ties.
 */
#include "app/channels.h"

#include <cmath>

std::string Channel::name() const { return std::string(1, band) + std::to_string(number); }

std::array<int, 8> const& band_table(char band) {
  static constexpr std::array<int, 8> kRaceband{5658, 5695, 5732, 5769, 5806, 5843, 5880, 5917};
  static constexpr std::array<int, 8> kFatshark{5740, 5760, 5780, 5800, 5820, 5840, 5860, 5880};
  // A and E are not in ascending order; channel numbers follow the bands'
  // published order, not frequency.
  static constexpr std::array<int, 8> kBoscamA{5865, 5845, 5825, 5805, 5785, 5765, 5745, 5725};
  static constexpr std::array<int, 8> kBoscamB{5733, 5752, 5771, 5790, 5809, 5828, 5847, 5866};
  static constexpr std::array<int, 8> kBoscamE{5705, 5685, 5665, 5645, 5885, 5905, 5925, 5945};
  static constexpr std::array<int, 8> kLowband{5362, 5399, 5436, 5473, 5510, 5547, 5584, 5621};
  switch (band) {
    case 'F': return kFatshark;
    case 'A': return kBoscamA;
    case 'B': return kBoscamB;
    case 'E': return kBoscamE;
    case 'L': return kLowband;
    default: return kRaceband;
  }
}

std::vector<Channel> analog_channels(char band) {
  std::vector<Channel> out;
  const auto& table = band_table(band);
  for (int i = 0; i < 8; ++i) out.push_back({band, i + 1, table[static_cast<size_t>(i)]});
  return out;
}

std::vector<Channel> hdz_channels(char band) {
  if (band == 'L') return analog_channels('L');
  std::vector<Channel> out = analog_channels('R');
  // Table indexes are one below channel numbers, so F4 is entry 3, 5800 MHz.
  out.push_back({'E', 1, band_table('E')[0]});
  out.push_back({'F', 1, band_table('F')[0]});
  out.push_back({'F', 2, band_table('F')[1]});
  out.push_back({'F', 4, band_table('F')[3]});
  return out;
}

std::optional<Channel> channel_at(double mhz, char prefer) {
  // Starting at the limit makes the strict test below refuse a channel exactly 4 MHz away; a NaN
  // matches nothing.
  double best = 4.0;
  std::optional<Channel> found;
  for (char const* b = kBands; *b != '\0'; ++b) {
    for (Channel const& c : analog_channels(*b)) {
      const double d = std::fabs(c.mhz - mhz);
      if (d < best) {
        found = c;
        best = d;
      } else if (found && d == best && c.band == prefer && found->band != prefer) {
        // 5880 MHz is both R7 and F8: R7 is met first and stays unless prefer is 'F'. found is
        // tested before the tie because best is also 4.0 when nothing has matched yet.
        found = c;
      }
    }
  }
  return found;
}
