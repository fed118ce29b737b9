/*
 * Pins down how a frequency is matched to a named channel and which channels each band letter
 * offers. Results are turned into text by found() and names(), so one string states a whole
 * expectation, order included.
 */
#include "app/channels.h"

#include <gtest/gtest.h>

namespace {

std::string found(double mhz, char prefer) {
  const auto c = channel_at(mhz, prefer);
  return c ? c->name() : "none";
}

TEST(ChannelAt, NamesTheNearestChannelCloserThanFourMhz) {
  // The preferred band only decides between equally near channels: 5880 gives R7 or F8 by
  // preference. It does not beat a nearer one: 5661.9 is 3.9 MHz from R1, yet E3 is found with R
  // preferred.
  struct {
    double mhz;
    char prefer;
    char const* name;
  } const cases[] = {
      {5880, 'R', "R7"},     {5880, 'A', "R7"},    {5880, 'F', "F8"},  // R7 and F8 share 5880
      {5732.6, 'R', "B1"},   {5732.6, 'F', "B1"},  {5732.6, 'L', "B1"},
      {5700, 'R', "none"},   {5654.1, 'R', "R1"},  {5654, 'R', "none"},  // exactly 4 MHz is out
      {5661.9, 'R', "E3"},   {5362, 'R', "L1"},    {5621.5, 'L', "L8"},
      {5740, 'R', "F1"},     {5740, 'B', "F1"},    {6100, 'R', "none"},
      {5865, 'A', "A1"},     {5866, 'A', "B8"},    {5865.5, 'R', "A1"},  // tie: A1 visited before B8
      {5865.5, 'B', "B8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.mhz) + " " + c.prefer);
    EXPECT_EQ(found(c.mhz, c.prefer), c.name);
  }
}

TEST(ChannelAt, KeepsFrequencyAndBandOfTheChannelFound) {
  const auto c = channel_at(5806.3, 'R');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->band, 'R');
  EXPECT_EQ(c->number, 5);
  // The table's frequency, not the 5806.3 asked for.
  EXPECT_EQ(c->mhz, 5806);
}

TEST(BandTable, UnknownLettersGetRaceband) {
  EXPECT_EQ(band_table('Q'), band_table('R'));
  EXPECT_EQ(band_table('r'), band_table('R'));
  EXPECT_EQ(band_table('E')[4], 5885);
  const auto odd = analog_channels('x');
  ASSERT_EQ(odd.size(), 8u);
  EXPECT_EQ(odd[0].band, 'x');  // the letter is kept as given
  EXPECT_EQ(odd[0].mhz, 5658);
  EXPECT_EQ(odd[7].number, 8);
}

std::string names(std::vector<Channel> const& list) {
  std::string out;
  for (Channel const& c : list) out += c.name() + ":" + std::to_string(c.mhz) + " ";
  return out;
}

TEST(HdzChannels, UpperListAddsFourExtrasToRaceband) {
  EXPECT_EQ(names(hdz_channels('A')),
            "R1:5658 R2:5695 R3:5732 R4:5769 R5:5806 R6:5843 R7:5880 R8:5917 "
            "E1:5705 F1:5740 F2:5760 F4:5800 ");
  EXPECT_EQ(names(hdz_channels('R')), names(hdz_channels('Z')));
  const auto list = hdz_channels('F');
  // The extras keep the numbers of their own bands, so from index 8 on a channel's number no
  // longer follows from its place in the list.
  EXPECT_EQ(list[8].number, 1);
  EXPECT_EQ(list[9].number, 1);
  EXPECT_EQ(list[10].number, 2);
  EXPECT_EQ(list[11].number, 4);
}

TEST(HdzChannels, LowListIsLowband) {
  EXPECT_EQ(names(hdz_channels('L')),
            "L1:5362 L2:5399 L3:5436 L4:5473 L5:5510 L6:5547 L7:5584 L8:5621 ");
}

}  // namespace
