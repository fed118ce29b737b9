/*
 * Builds FM video scenes, renders and demodulates them, and turns the samples into a picture with
 * the decoder's own filters, burst lock and line drawing. LineBench::run surveys the levels first,
 * since the slice that finds sync pulses comes from them. Each pulse of hsync width then closes
 * the line before it: levels, burst, colour lock, drawing, in that order. The picture goes to the
 * recorder once, at the end of the run.
 */
#include "tests/receiver/analog/line_bench.h"

#include "receiver/analog/front_end.h"
#include "receiver/analog/line_info.h"
#include "sim/air/air.h"
#include "sim/air/composite.h"
#include "sim/air/scene.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace zk::test {

AirScene air_scene(AirVideo const& s, double level_db) {
  const bool pal = s.std == &kPal;
  const sim::CompositeTiming& timing =
      sim::composite_timing(pal ? sim::VideoStandard::pal : sim::VideoStandard::ntsc);
  const double deviation_mhz = 5.6;
  // Sync tip and white are 5.6 MHz apart, and blanking divides that span by the sync depth: a
  // v_sync of -0.4 gives -2.8 + 5.6 * 0.4 / 1.4 = -1.2 MHz from the carrier.
  const double blank_mhz = -2.8 + deviation_mhz * -timing.v_sync / (1 - timing.v_sync);
  AirScene out;
  out.centre_hz = 5.8e9;
  const double carrier_mhz = (out.centre_hz + s.shift_hz()) * 1e-6 + s.carrier_off_mhz;
  out.blank_mhz = carrier_mhz + s.polarity * blank_mhz;
  // cnr_db counts noise in 20 MHz, so a wider window gets more in total: at 40 MS/s, level -12 and
  // ratio 30 give -12 - 30 + 3 = -39 dB.
  const double noise_db =
      s.cnr_db > 200 ? -1000 : level_db - s.cnr_db - 10 * std::log10(20e6 / s.rate);

  nlohmann::json emitter = {
      {"type", "fm_video"},
      {"mhz", out.blank_mhz},
      {"level_db", level_db},
      {"standard", pal ? "PAL" : "NTSC"},
      {"content", s.content},
      {"deviation_mhz", deviation_mhz},
      {"polarity", s.polarity},
      {"colour", s.colour},
      {"setup", !pal && s.setup},
      {"active_us", {s.std->active_start_us, s.std->active_start_us + s.std->active_us}},
  };
  if (s.subcarrier_deg != 0) emitter["subcarrier_deg"] = s.subcarrier_deg;
  if (s.subcarrier_offset_hz != 0) emitter["subcarrier_offset_hz"] = s.subcarrier_offset_hz;
  if (s.chroma_deg != 0) emitter["chroma_deg"] = s.chroma_deg;
  if (s.multiburst_mhz > 0) emitter["multiburst_mhz"] = s.multiburst_mhz;
  // When the blocker is off, its time constant of 1e9 us is far longer than a test signal.
  const bool blocker = s.dc_blocker < 0 ? s.rate >= 40e6 : s.dc_blocker == 1;
  out.scene = {
      {"seed", s.seed},
      {"noise_db", noise_db},
      {"adapter", {{"tau_us", blocker ? 5.6 : 1e9}, {"dc_offset_a", {37, -23}}}},
      {"emitters", {emitter}},
  };
  return out;
}

std::vector<float> demodulate(AirVideo const& s, double seconds, float filter_mhz) {
  const AirScene scene = air_scene(s, -12);
  sim::Air air(sim::Scene::parse(scene.scene));
  air.begin_run(scene.centre_hz, s.rate >= 40e6 ? 1 : 2);

  DecoderOpts opts;
  opts.channel_filter = filter_mhz > 0;
  FrontEnd fe(s.rate, s.shift_hz(), nullptr, opts, 0);
  if (fe.filter) fe.filter->shape.store(ChannelFilter::pack({filter_mhz, 0}));

  std::vector<int16_t> counts(2 * sim::kBankSamples);
  std::vector<std::complex<float>> iq(sim::kBankSamples);
  std::vector<float> out, block;
  // Rounded up to whole banks, so the result can run longer than the seconds asked for.
  const size_t banks = size_t(std::ceil(seconds * s.rate / sim::kBankSamples));
  for (size_t b = 0; b < banks; ++b) {
    air.render_counts(counts.data(), nullptr);
    for (int i = 0; i < sim::kBankSamples; ++i) iq[size_t(i)] = {float(counts[size_t(2 * i)]), float(counts[size_t(2 * i + 1)])};
    fe.demod(iq.data(), iq.size(), block);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// The members that take colour_filter_ are declared after it, and picture_ after rows_. The
// standard is held by reference and must outlive the bench.
LineBench::LineBench(double rate, VideoStd const& std, bool comb, float sign_,
                     ChannelFilter::Shape filter)
    : sign(sign_),
      rate_(rate),
      std_(std),
      comb_(comb),
      rows_(std.lines_per_field - 12),
      colour_filter_(rate),
      filters_(rate, true),
      levels_(rate, true),
      separator_(rate, kWidth, colour_filter_),
      drawer_(kWidth, rate, colour_filter_),
      picture_(size_t(kWidth) * size_t(rows_), 0) {
  filters_.set_std(std);
  colour_filter_.set_std(std);
  colour_filter_.set_filter(filter);
  separator_.set_std(std);
  drawer_.set_std(std);
  // Standards are told apart by address: a copy of kPal would count as NTSC here.
  lock_.set_std(&std == &kPal);
}

// One run per bench: the sample count restarts at 0 here, while the rings, prev_start_ and row_
// carry on. Without surveyed levels it returns before anything is drawn or recorded.
void LineBench::run(std::vector<float> const& mhz) {
  const size_t survey_n = std::min(mhz.size(), size_t(rate_ * 0.06));
  surveyed = levels_.survey(mhz, survey_n, sign);
  if (!surveyed) return;
  levels_.acquired(sign, surveyed->tip, surveyed->blank);

  std::vector<float> sync(512);
  bool in_pulse = false;
  int64_t pulse_start = 0;
  int64_t count = 0;
  for (size_t at = 0; at < mhz.size(); at += 512) {
    const size_t n = std::min<size_t>(512, mhz.size() - at);
    filters_.run(rings_, mhz.data() + at, n, sync.data(), comb_);
    for (size_t k = 0; k < n; ++k, ++count) {
      const bool below = sync[k] * sign < levels_.slice;
      if (!in_pulse) {
        if (below) {
          in_pulse = true;
          pulse_start = count;
        }
        continue;
      }
      if (below) continue;
      in_pulse = false;
      const double width_us = double(count - pulse_start) * 1e6 / rate_;
      // A 4.7 us hsync passes (94 samples at 20 MS/s); the short equalising and long broad pulses
      // of the vertical interval do not, which leaves the gap that hsync() looks for.
      if (width_us > 3.0 && width_us < 6.5) {
        // The filters have already written the whole block, so now is set back to just past this
        // pulse.
        rings_.now = count + 1;
        hsync(pulse_start);
      }
    }
  }
  colour = lock_.colour;
  zk::Frame frame;
  frame.rgba = picture_.data();
  frame.width = kWidth;
  frame.height = rows_;
  frame.row_from = 0;
  frame.row_to = rows_;
  recorder(frame);
}

void LineBench::hsync(int64_t start) {
  const double line_len = std_.line_us * 1e-6 * rate_;
  if (prev_start_ >= 0) {
    // For PAL at 20 MS/s a line is 1280 samples, so a gap above 1920 restarts the rows. The line
    // before the gap is not closed, and the increment below makes this one row 0.
    if (double(start - prev_start_) > 1.5 * line_len) {
      row_ = -1;  // the vertical interval: rows count from its end
    } else if (row_ >= 0) {
      close_line(double(prev_start_), row_);
    }
  }
  prev_start_ = start;
  ++row_;
}

void LineBench::close_line(double start, int64_t row) {
  levels_.measure(rings_, start);
  const LevelPair levels{levels_.tip, levels_.blank};
  const int64_t line_count = std::llround(start / (std_.line_us * 1e-6 * rate_));
  Burst burst;
  if (comb_) {
    burst = separator_.take(rings_, start, {0, row, 1}, sign, levels);
  } else {
    burst = filters_.burst(rings_, start);
  }
  LineColour colour_of_line;
  if (burst.valid) {
    ++lines_with_burst;
    colour_of_line.on = lock_.line(burst, line_count, levels.blank - levels.tip, colour_of_line.vswitch);
    if (colour_of_line.on) colour_of_line.calm = lock_.calm();
    if (colour_of_line.on && colour_after < 0) colour_after = lines_with_burst;
  }
  colour_of_line.phase = lock_.phase;
  colour_of_line.level = lock_.level;
  if (comb_) {
    separator_.refer(colour_of_line);
    // The comb draws a row only once the lines below it are in, so row 0 draws nothing yet.
    // refer() comes first because the newest line's colour must be settled before it is mixed.
    const int64_t drawn = row - separator_.delay;
    if (drawn >= 0 && drawn < rows_) separator_.draw(picture_.data() + size_t(drawn) * kWidth);
  } else if (row < rows_) {
    LineInfo info;
    info.start = start;
    info.row = row;
    info.field = 0;
    info.colour = colour_of_line;
    const DrawParams params{sign, levels.tip, levels.blank, 0.21e-6 * rate_};
    drawer_.draw(picture_.data() + size_t(row) * kWidth, rings_, info, params);
  }
}

// bar must be 0 to 7; it indexes the table unchecked.
std::array<double, 3> bar_rgb(int bar) {
  static const int table[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                  {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  return {0.75 * table[bar][0], 0.75 * table[bar][1], 0.75 * table[bar][2]};
}

// Yellow in PAL: y = 0.6645, u = -0.328, v = 0.075, which gives 191, 191 and, clamped, 0.
Rgb expected_bar(VideoStd const& std, int bar, bool setup) {
  const auto [r, g, b] = bar_rgb(bar);
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  double u = 0.492 * (b - y), v = 0.877 * (r - y);
  double yd;
  if (&std == &kNtsc && setup) {
    yd = 0.075 + 0.925 * y;
    u *= 0.994;
    // Setup squeezes picture and chroma to 0.925, and 0.925 * 1.075 = 0.994. Black becomes 0.075 *
    // 255, truncated to 19.
    v *= 0.994;
  } else if (&std == &kNtsc) {
    // The decoder scales chroma by 0.215 / burst; the NTSC burst is 0.2 of white.
    yd = y;
    u *= 1.075;
    v *= 1.075;
  } else {
    yd = y;
    // PAL's burst is 3/14 of white, and 0.215 / (3/14) = 1.003.
    u *= 1.003;
    v *= 1.003;
  }
  auto byte = [](double x) { return std::trunc(std::clamp(x * 255, 0.0, 255.0)); };
  return {byte(yd + 1.14 * v), byte(yd - 0.395 * u - 0.581 * v), byte(yd + 2.032 * u)};
}

}  // namespace zk::test
