// The status and spectrum JSON texts, and the periodic watch line.

#include "receiver/radio.h"

#include "receiver/log.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace zk {
namespace {

// Indexed by the numeric value of the mode, so the order here must follow the mode values, and a
// new mode needs its name at the matching place.
char const* const kModeNames[] = {"idle", "scan", "watch", "test", "sweep"};

// The bounds 0 and 4 are tied to the five names above. A number outside them reads as "idle"
// instead of indexing past the array, so a sixth name also needs the upper bound raised.
char const* mode_name(int mode) { return mode >= 0 && mode <= 4 ? kModeNames[mode] : "idle"; }

// Any number but 1 and 2 reads as "off", so an unknown diversity mode still gives a valid text.
char const* diversity_name(int mode) {
  if (mode == 1) return "combine";
  if (mode == 2) return "best";
  return "off";
}

// The readers take a missing or broken number as 0 anyway; JSON has no
// spelling for infinity or NaN.
struct Real {
  double value;
};
// The stream's default of six significant digits applies: 5769000000 is written as 5.769e+09,
// which JSON accepts as a number.
std::ostream& operator<<(std::ostream& out, Real r) { return out << (std::isfinite(r.value) ? r.value : 0.0); }

char const* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

// Counters that need no controller lock are gathered first; the rest is read and written out under
// one hold of state_mutex, so mode, video, antennas and pilots in one text belong to the same
// moment.
std::string Radio::status_json() {
  // Fetched before state_mutex is taken, so other threads don't wait for that lock while the
  // receiver is asked.
  const wsdr::RxStatus rx = receiver_status();
  const uint64_t queue_drops = decode_queue.dropped.load();

  std::lock_guard lock(state_mutex);
  const int64_t now = now_ms();
  const bool watching = mode == kWatch;
  const bool hdz = watching && watch_kind == Kind::hdzero;
  // Without a pipeline a default status takes its place, which lets the code below read the fields
  // with no further null check.
  const HdzWatch::Status hdz_status = hdz_watch ? hdz_watch->status() : HdzWatch::Status{};
  // One total for the reader: blocks dropped by the analog decode queue, the hdz_dropped count,
  // and the three stages of an HDZero pipeline while one exists.
  uint64_t decode_dropped = queue_drops + hdz_dropped;
  if (hdz_watch) decode_dropped += hdz_status.fe_dropped + hdz_status.eq_dropped + hdz_status.decode_dropped;

  std::ostringstream out;
  // Some values depend on others: usb3 is true only with the adapter open, late_busy and
  // watch_msps are 0 outside a watch, and a negative gain setting means automatic gain. With a
  // rate shift of 2, watch_msps is 80 / 4 = 20.
  out << "{\"open\":" << boolean(adapter_open) << ",\"usb3\":" << boolean(adapter_open && usb3)
      << ",\"chip\":" << jstr(adapter_open ? chip : std::string()) << ",\"rx_state\":"
      << jstr(wsdr::rx_state_name(rx.state)) << ",\"rx_error\":" << jstr(rx.error)
      << ",\"last_fault\":" << jstr(rx.last_fault) << ",\"mode\":\"" << mode_name(mode) << "\""
      << ",\"freq_hz\":" << Real{freq_hz} << ",\"watch_hz\":" << Real{watch_hz} << ",\"fs\":" << Real{rx.fs}
      << ",\"banks\":" << bank_count.load() << ",\"dropped\":" << bank_dropped.load()
      << ",\"decode_dropped\":" << decode_dropped << ",\"stream_dropped\":" << rx.dropped_later
      << ",\"late_busy\":" << (watching ? fallback.late_busy(now) : 0) << ",\"restarts\":" << rx.faults
      << ",\"unwedged\":" << rx.dma_pulses << ",\"gain_retries\":" << rx.gain_retries
      << ",\"dsp_load\":" << Real{dsp_load} << ",\"kind\":\""
      << (watch_kind == Kind::hdzero ? "hdzero" : "analog") << "\""
      << ",\"watch_msps\":" << Real{watching ? rate_of_shift(rate_shift) / 1e6 : 0.0}
      << ",\"fallback\":" << boolean(fallback.active()) << ",\"dead\":" << boolean(receiver_dead)
      << ",\"wedged\":" << boolean(receiver_wedged) << ",\"offset_tuning\":" << boolean(offset_tuning)
      << ",\"centre_hz\":" << Real{rx.centre_hz} << ",\"gain_db\":" << Real{gain.gain_db.load()}
      << ",\"gain_auto\":" << boolean(gain.setting_db.load() < 0);
  // These two keys appear only during a scan, so a reader must cope with their absence.
  if (mode == kScan) out << ",\"scan_step\":" << scan_step.load() << ",\"scan_steps\":" << scan_steps.load();

  // An HDZero watch writes its own fields in place of decode_load, video and antennas; every other
  // mode, idle included, takes the second branch.
  if (hdz) {
    hdz_status.json(out);
  } else {
    out << ",\"decode_load\":" << Real{decode_load};
    // A negative snr_db counts as no measurement, and the key is then left out rather than sent as
    // a false reading.
    if (watching && snr_db >= 0) out << ",\"snr_db\":" << Real{snr_db};
    // Searching overrides everything else. With lock at 0.3 the picture counts as locked only
    // while holding is set; with lock at 0.9 it counts as locked unless the decoder is searching.
    const bool locked = !video.searching && (video.lock > 0.5f || video.holding);
    out << ",\"video\":{\"locked\":" << boolean(locked) << ",\"holding\":" << boolean(video.holding)
        << ",\"lock\":" << Real{video.lock} << ",\"std\":" << jstr(video.std ? video.std : "?")
        << ",\"rate\":" << Real{video.field_rate} << ",\"fps\":" << Real{fps}
        << ",\"acquisitions\":" << video.acquisitions << ",\"losses\":" << video.losses
        << ",\"rephases\":" << video.rephases << ",\"colour\":" << boolean(video.colour) << "}";
    // A reference into shared state, not a copy: it may be used only while state_mutex is held.
    Combiner::Stats const& ant = antenna_status.stats;
    out << ",\"antennas\":{\"diversity\":\"" << diversity_name(antenna_status.mode) << "\",\"active\":"
        << ant.active << ",\"switches\":" << static_cast<uint32_t>(ant.switches)
        << ",\"snr_a\":" << Real{ant.snr_a} << ",\"snr_b\":" << Real{ant.snr_b}
        << ",\"snr_c\":" << Real{ant.snr_c} << ",\"b_share\":" << Real{ant.b_share}
        << ",\"a_fade\":" << Real{ant.a_fade} << ",\"rescued\":" << Real{ant.rescued}
        << ",\"coherence\":" << Real{ant.coherence} << ",\"lag\":" << ant.lag
        << ",\"lag_measured\":" << boolean(ant.lag_measured) << "}";
  }

  // test_result is finished JSON built by handle_test, so it goes in unquoted; passing it through
  // jstr would turn the object into a string. Before the first result it is empty and becomes
  // null.
  out << ",\"test\":" << (test_result.empty() ? std::string("null") : test_result) << ",\"pilots\":[";
  bool first = true;
  for (Pilot const& p : pilots.list) {
    if (!first) out << ',';
    first = false;
    const bool hdz_pilot = p.kind == Kind::hdzero;
    // Whole seconds, cut toward zero: a pilot seen 2900 ms ago has age 2.
    const int64_t age_s = (now - p.t_ms) / 1000;
    out << "{\"mhz\":" << Real{p.mhz} << ",\"kind\":\"" << (hdz_pilot ? "hdzero" : "analog") << "\""
        << ",\"name\":" << jstr(p.name) << ",\"std\":" << jstr(p.std) << ",\"snr\":" << Real{p.snr};
    if (hdz_pilot) out << ",\"evm\":" << Real{p.evm};
    out << ",\"age_s\":" << age_s << "}";
  }
  out << "]}";
  return out.str();
}

// The tuned frequency is passed on only while the receiver steps through the band, and the pass
// count only during a sweep; both are 0 otherwise.
std::string Radio::spectrum_json(double lo_hz, double hi_hz) {
  std::lock_guard lock(state_mutex);
  const bool stepping = mode == kScan || mode == kSweep;
  return band.json(lo_hz, hi_hz, stepping ? freq_hz : 0.0, 33'000'000.0, mode == kSweep ? sweep_plan.passes : 0);
}

void Radio::log_watch(wsdr::RxStatus const& rx) {
  char summary[256];
  // Both forms of the line share this part. snprintf cuts it to the buffer, so large counters can
  // shorten the text but never overrun it.
  std::snprintf(summary, sizeof summary, "stale %llu, restarts %llu, unwedged %llu, gain retries %u",
                static_cast<unsigned long long>(rx.stale_banks), static_cast<unsigned long long>(rx.faults),
                static_cast<unsigned long long>(rx.dma_pulses), static_cast<unsigned>(rx.gain_retries));
  if (watch_kind == Kind::hdzero) {
    const HdzWatch::Status s = hdz_watch ? hdz_watch->status() : HdzWatch::Status{};
    // The string from s.log() is a temporary that lives until the end of this call, so its c_str()
    // must not be kept for later use.
    logf(kInfo, "status: HDZero %.1f MHz, gain %.0f dB, load resample %.0f%%, dropped usb %llu stream %llu, %s, %s",
         watch_hz / 1e6, gain.gain_db.load(), dsp_load * 100, static_cast<unsigned long long>(bank_dropped.load()),
         static_cast<unsigned long long>(rx.dropped_later), summary, s.log().c_str());
    return;
  }
  // The loads are fractions, so 0.42 is logged as 42%. The arguments must keep the order and types
  // of the format: the casts make each counter match %llu whatever its own width.
  logf(kInfo,
       "status: watch %.1f MHz, gain %.0f dB, stream %.0f counts, cpu demod %.0f%% decode %.0f%%, dropped stream "
       "%llu usb %llu decode %llu, %s, %s %s%s lock %.2f fps %.0f, acq %llu lost %llu rephase %llu, level jumps "
       "%llu, fields coasted %llu put right %llu, holds %llu, sync snr %.1f, channel filter %.0f MHz, torn "
       "frames hidden %llu",
       watch_hz / 1e6, gain.gain_db.load(), double(gain.size), dsp_load * 100, decode_load * 100,
       static_cast<unsigned long long>(rx.dropped_later), static_cast<unsigned long long>(bank_dropped.load()),
       static_cast<unsigned long long>(decode_queue.dropped.load()), summary, video.std ? video.std : "?",
       video.colour ? "colour" : "grey", video.holding ? " held" : "", double(video.lock), double(fps),
       static_cast<unsigned long long>(video.acquisitions), static_cast<unsigned long long>(video.losses),
       static_cast<unsigned long long>(video.rephases), static_cast<unsigned long long>(video.level_jumps),
       static_cast<unsigned long long>(video.fields_coasted),
       static_cast<unsigned long long>(video.fields_put_right), static_cast<unsigned long long>(video.holds),
       double(video.sync_snr), double(video.filter_width_mhz),
       static_cast<unsigned long long>(gate.hidden.load()));
}

}  // namespace zk
