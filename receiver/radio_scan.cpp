// Scan and sweep driving: capturing each step from the bank stream, moving
// between steps, the scan's pilots and progress, and the sweep's passes.

#include "receiver/radio.h"

#include "receiver/log.h"
#include "receiver/scan/channels.h"
#include "receiver/scan/psd.h"
#include "receiver/scan/video_check.h"

#include <cmath>

namespace zk {
namespace {

// Drives scans and sweeps as a list of centre frequencies, each tuned, captured from the bank
// stream and analysed on the dsp thread. Both retune to the next centre before analysing the
// capture they hold, so the sampler settles in the meantime. A scan first looks for analog video,
// taking a longer capture where a step shows humps, then tries HDZero channels, and finally
// switches to a watch or to idle. A sweep repeats its passes until another request replaces it.
// Shared results are stored under state_mutex, and generation is compared with handled_generation
// so that a superseded scan cannot overwrite a newer request.
constexpr double kStepRate = 40'000'000.0;
constexpr int kStepShift = 1;
// The part of a step's span the analysis trusts: the chip's filter rolls
// off beyond it.
constexpr double kHalfSpanHz = 16'500'000.0;
constexpr double kCentreToleranceHz = 1'000.0;
constexpr size_t kFirstLook = 480'000;      // 12 ms
constexpr size_t kLongCapture = 3'600'000;  // 90 ms: enough for the video check
constexpr size_t kHdzTry = 1'200'000;       // 30 ms
constexpr double kChannelToleranceMhz = 6.0;

}  // namespace

// Adds the bank to the current step's capture; callers take true to mean that the capture is
// complete. Banks from before the retune are refused by their frequency, centre plus shift, which
// must lie within 1 kHz of the step's. The negated comparison also refuses NaN.
bool Radio::capture_step(Bank const& bank) {
  if (steps.index >= steps.centres.size()) return false;
  const double wanted = bank.meta.centre_hz + bank.meta.shift_hz;
  if (!(std::fabs(wanted - steps.centres[steps.index]) <= kCentreToleranceHz)) return false;
  if (bank.meta.fs != kStepRate) return false;
  unpack(bank, Path::A, iq_a);
  return steps.take(iq_a, bank.meta.seq, bank.meta.gen, bank.meta.centre_hz);
}

bool Radio::next_step() {
  if (!steps.next()) return false;
  // Passing false for watching keeps offset tuning and the deep transfer queue out of scan steps.
  tune(steps.centres[steps.index], kStepShift, false, Kind::analog);
  return true;
}

void Radio::start_steps(std::vector<double> const& centres) {
  steps.start(centres, kFirstLook);
  if (!steps.centres.empty()) tune(steps.centres[0], kStepShift, false, Kind::analog);
}

// ---- scan ----

void Radio::begin_scan() {
  std::vector<double> centres = plan.start();
  scan_steps.store(centres.size());
  scan_step.store(0);
  {
    std::lock_guard lock(state_mutex);
    pilots.list.clear();
  }
  // Must be emptied here: handle_scan takes a non-empty list to mean that the HDZero part has
  // begun, and would skip the analog steps.
  hdz_tries.clear();
  analog_steps = 0;
  humps.clear();
  logf(kInfo, "radio: scan, %zu steps", centres.size());
  start_steps(centres);
}

void Radio::handle_scan(Bank const& bank) {
  if (!hdz_tries.empty()) {
    handle_scan_hdz(bank);
    return;
  }
  if (steps.index >= steps.centres.size() || !capture_step(bank)) return;
  // The target tells which look has just ended. After a first look it is 480,000 and the code goes
  // on below; at 3,600,000 the long capture is complete and the step can be finished.
  if (steps.target > kLongCapture - 1) {
    scan_step_done();
    return;
  }

  // The first look at the step.
  const double centre = steps.capture_centre;
  Psd psd(1024);
  {
    const std::vector<std::complex<float>> samples = steps.iq();
    psd.add(samples.data(), samples.size());
  }
  const std::vector<float> levels = psd.db();
  add_spectrum(levels, centre);
  StepSignals found = find_step_signals(levels, kStepRate, kHalfSpanHz);
  // Extra steps go in before scan_step_done moves on, so one found at the last step still extends
  // the scan.
  add_extra_steps(plan.step(centre, found.humps, found.cuts));
  humps = std::move(found.humps);
  if (!humps.empty()) {
    // The capture goes on over the next banks, without a hole.
    steps.target = kLongCapture;
    return;
  }
  scan_step_done();
}

void Radio::add_spectrum(std::vector<float> const& levels, double centre_hz) {
  if (levels.empty()) return;
  // The second argument is the width of one bin: 1024 levels at 40 MS/s give 39,062.5 Hz.
  const std::vector<float> smooth = smooth_db(levels, kStepRate / static_cast<double>(levels.size()));
  std::lock_guard lock(state_mutex);
  band.add_levels(smooth, kStepRate, centre_hz, kHalfSpanHz, now_ms());
}

void Radio::add_extra_steps(std::vector<ScanPlan::Extra> const& extras) {
  if (extras.empty()) return;
  for (ScanPlan::Extra const& e : extras) {
    logf(kInfo, "scan: %.1f MHz step: extra step at %.1f MHz, for a signal at %.1f..%.1f MHz (0: an end no step saw), %.1f dB",
         steps.capture_centre / 1e6, e.centre / 1e6, e.low / 1e6, e.high / 1e6, double(e.level));
  }
  steps.insert(ScanPlan::hz_of(extras));
}

void Radio::scan_step_done() {
  // Copied before next_step, since the capture is replaced once the next step's banks arrive.
  const double centre = steps.capture_centre;
  // The sampler retunes and settles while this step is analysed; the
  // capture stays in steps until the next step's first bank.
  const bool more = next_step();

  std::vector<Pilot> found;
  if (!humps.empty()) {
    const std::vector<std::complex<float>> samples = steps.iq();
    for (Hump const& h : humps) {
      const VideoCheck check = check_video(samples.data(), samples.size(), kStepRate, h.centre);
      logf(kInfo, "scan: %.1f MHz hump %+.2f MHz (%.1f MHz wide, %.1f dB) -> %s %s lock %.2f", centre / 1e6,
           h.centre / 1e6, h.width / 1e6, double(h.level), check.video ? "VIDEO" : "no video", check.std.c_str(),
           double(check.lock));
      if (!check.video) continue;
      Pilot p;
      // Hump centres are offsets from the step's centre: -6.5 MHz in a step at 5800 MHz gives
      // 5793.5 MHz.
      p.mhz = (centre + h.centre) / 1e6;
      p.kind = Kind::analog;
      if (FpvChannel const* ch = nearest_channel(p.mhz, kChannelToleranceMhz)) p.name = ch->name;
      p.std = check.std;
      p.snr = h.level;
      p.lock = check.lock;
      p.t_ms = now_ms();
      found.push_back(std::move(p));
    }
  }
  humps.clear();

  bool current = false;
  {
    std::lock_guard lock(state_mutex);
    // A newer request may have reset the progress counters already, so they are written only while
    // this scan is the latest. The pilots found are added either way.
    current = generation == handled_generation;
    if (current) {
      scan_step.store(steps.index);
      scan_steps.store(steps.centres.size());
    }
    const std::vector<PilotCopy> copies = pilots.add(found, scan_hz / 1e6);
    for (PilotCopy const& c : copies) {
      logf(kInfo, "scan: %.1f MHz taken as a copy of %.1f MHz", c.copy_mhz, c.source_mhz);
    }
  }

  // The HDZero part starts only after the last analog step of a scan that is still current. With
  // no channel to try, the scan finishes at once.
  if (!more && current && !start_hdz_steps()) finish_scan();
}

bool Radio::start_hdz_steps() {
  std::vector<double> centres;
  {
    std::lock_guard lock(state_mutex);
    // The zk:: prefix is needed because the member of the same name hides the function.
    hdz_tries = zk::hdz_tries(band.map);
    analog_steps = steps.centres.size();
    if (generation == handled_generation) {
      // HDZero tries are counted on from the analog steps: after 20 of them, 8 tries make a total
      // of 28 and progress resumes at 20.
      scan_step.store(analog_steps);
      scan_steps.store(analog_steps + hdz_tries.size());
    }
  }
  logf(kInfo, "scan: HDZero, %zu of %zu channels to try", hdz_tries.size(), kHdzChannels.size());
  if (hdz_tries.empty()) return false;
  // The centres keep the order of hdz_tries, so steps.index selects the matching entry in both
  // lists.
  for (HdzTry const& t : hdz_tries) centres.push_back(t.hz);
  steps.start(centres, kHdzTry);
  tune(steps.centres[0], kStepShift, false, Kind::analog);
  return true;
}

void Radio::handle_scan_hdz(Bank const& bank) {
  if (steps.index >= steps.centres.size() || steps.index >= hdz_tries.size() || !capture_step(bank)) return;
  // Try, centre and samples are copied out before next_step moves the index and retunes.
  const HdzTry current_try = hdz_tries[steps.index];
  const double centre = steps.capture_centre;
  const std::vector<std::complex<float>> samples = steps.iq();
  const bool more = next_step();

  const std::optional<Pilot> pilot = try_hdz(current_try, samples, centre, now_ms());

  bool current = false;
  {
    std::lock_guard lock(state_mutex);
    current = generation == handled_generation;
    if (current) scan_step.store(steps.index + analog_steps);
    if (pilot) pilots.add({*pilot}, scan_hz / 1e6);
  }
  if (current && !more) finish_scan();
}

void Radio::finish_scan() {
  std::lock_guard lock(state_mutex);
  // Checked under the same lock that guards the writes below, so a request made during the last
  // analysis keeps its mode and frequency.
  if (generation != handled_generation) return;
  const auto [kind, mhz] = pilots.watch_after_scan(scan_hz / 1e6, scan_kind);
  char const* ending = "";
  if (mhz > 0) ending = kind == Kind::hdzero ? ", watching HDZero" : ", watching";
  logf(kInfo, "scan: done, %zu pilot(s), %zu extra step(s), %zu HDZero channel(s) tried%s", pilots.list.size(),
       plan.extra_centres.size(), hdz_tries.size(), ending);
  if (mhz > 0) {
    watch_hz = mhz * 1e6;
    watch_kind = kind;
    mode = kWatch;
  } else {
    mode = kIdle;
  }
  // The scan ends by posting a request of its own: dsp_loop sees the new generation on the next
  // bank and change_mode starts the watch or goes idle.
  ++generation;
}

// ---- sweep ----

void Radio::begin_sweep() {
  std::vector<double> centres;
  double lo = 0, hi = 0;
  {
    std::lock_guard lock(state_mutex);
    lo = sweep_plan.lo;
    hi = sweep_plan.hi;
    centres = Sweep::plan(lo, hi, sweep_plan.parity);
    band.sweep_started(lo, hi, now_ms());
  }
  logf(kInfo, "radio: sweep %.0f..%.0f MHz, %zu steps a pass", lo / 1e6, hi / 1e6, centres.size());
  start_steps(centres);
  // Regions carried from an old sweep's last step would join this one's
  // first step only by the centres' distance.
  analysers.digital.previous.clear();
}

void Radio::handle_sweep(Bank const& bank) {
  if (!capture_step(bank)) return;
  const double centre = steps.capture_centre;
  const std::vector<std::complex<float>> samples = steps.iq();

  if (!steps.next()) {
    std::vector<double> centres;
    {
      std::lock_guard lock(state_mutex);
      // A finished pass flips parity between 0 and 1, giving the next plan the other value. If a
      // newer request has come in, its parity and pass count are left alone.
      if (generation == handled_generation) {
        sweep_plan.parity ^= 1;
        ++sweep_plan.passes;
      }
      centres = Sweep::plan(sweep_plan.lo, sweep_plan.hi, sweep_plan.parity);
    }
    steps.start(centres, kFirstLook);
  }
  // The finished capture was copied above, so retuning now cannot disturb the analysis below.
  tune(steps.centres[steps.index], kStepShift, false, Kind::analog);

  const StepFindings findings = analysers.step(samples, kStepRate, centre, kHalfSpanHz);
  // Taken only after the analysis, so other users of state_mutex do not wait for it.
  std::lock_guard lock(state_mutex);
  band.add(findings, now_ms());
}

}  // namespace zk
