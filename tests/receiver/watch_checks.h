#pragma once

// What a watch delivers, and what a settled watch of PAL BARS shows,
// whichever road brought the banks: one acquisition as PAL, no loss, colour,
// and no re-phase unless the machine dropped blocks.

#include "receiver/analog/types.h"
#include "sim/air/frame_recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zk::test {

// What reached the sink, picture by picture.
struct Sink {
  sim::FrameRecorder recorder;
  mutable std::mutex mutex;
  std::vector<sim::Picture> pictures;  // complete ones, in order
  std::vector<std::pair<int, int>> sizes;

  void operator()(Frame const& f) {
    recorder(f);
    if (f.row_to < f.height) return;
    std::lock_guard lock(mutex);
    sizes.emplace_back(f.width, f.height);
    // Every picture kept would cost memory: one in ten, and the first ones.
    if (sizes.size() <= 4 || sizes.size() % 10 == 0) pictures.push_back(recorder.last_picture());
  }
  size_t count() const {
    std::lock_guard lock(mutex);
    return sizes.size();
  }
};

// whole: the status; video: its "video" object once locked; acquired: the
// "video: acquired, " log lines.
inline void expect_pal_bars_watched(nlohmann::json const& whole, nlohmann::json const& video,
                                    std::vector<std::string> const& acquired) {
  ASSERT_FALSE(acquired.empty());
  EXPECT_NE(acquired[0].find("-> PAL"), std::string::npos) << acquired[0];

  EXPECT_EQ(video["std"], "PAL");
  EXPECT_EQ(video["rate"], 50);
  EXPECT_EQ(video["acquisitions"], 1);
  EXPECT_EQ(video["losses"], 0);
  // A machine too busy to keep up loses blocks, and the line grid then
  // re-phases rightly.
  if (whole["dropped"] == 0 && whole["decode_dropped"] == 0) {
    EXPECT_EQ(video["rephases"], 0);
  }
  EXPECT_EQ(video["colour"], true);
  EXPECT_GT(video["fps"].get<double>(), 0);
}

}  // namespace zk::test
