/*
 * Builds JSON text by plain string concatenation, with the caller's counts setting how long the
 * lists grow. One function writes a fixed status object ending in a pilots array, the other a
 * fixed run of levels followed by carriers and signals. Values come from the loop index alone, so
 * equal arguments give equal text. Elements after the first carry a leading comma, so a count of
 * zero leaves an empty array and still closes properly.
 */
#pragma once
// Status and spectrum texts as the controller writes them, at the sizes the
// window meets on a busy band: for benchmarks and the fuzz target's seeds.

#include <cstdio>
#include <string>

namespace tovarin::test {

// A watch status with n scan pilots.
inline std::string status_text(int pilots) {
  std::string s =
      R"({"open":true,"usb3":true,"chip":"RTL8822B","rx_state":"streaming","rx_error":"","last_fault":"",)"
      R"("mode":"watch","freq_hz":5.8e+09,"watch_hz":5.8e+09,"fs":4e+07,"banks":123456,"dropped":0,)"
      R"("decode_dropped":0,"stream_dropped":0,"late_busy":0,"restarts":0,"unwedged":0,"gain_retries":0,)"
      R"("dsp_load":0.4,"kind":"analog","watch_msps":40,"fallback":false,"dead":false,"wedged":false,)"
      R"("offset_tuning":true,"centre_hz":5.795e+09,"gain_db":30,"gain_auto":true,"decode_load":0.3,"snr_db":21.5,)"
      R"("video":{"locked":true,"holding":false,"lock":0.98,"std":"PAL","rate":50,"fps":25,"acquisitions":1,)"
      R"("losses":0,"rephases":0,"colour":true},"antennas":{"diversity":"combine","active":0,"switches":0,)"
      R"("snr_a":20,"snr_b":19,"snr_c":23,"b_share":0.5,"a_fade":0,"rescued":0,"coherence":0.9,"lag":0,)"
      R"("lag_measured":true},"test":null,"pilots":[)";
  for (int i = 0; i < pilots; ++i) {
    // Names and kinds repeat with different periods: pilot 0 is hdzero R1 at 5658.0, pilot 9 is
    // hdzero R2 at 5793.0.
    char p[160];
    std::snprintf(p, sizeof p, R"(%s{"mhz":%.1f,"kind":"%s","name":"R%d","std":"PAL","snr":%.1f,"age_s":%d})",
                  i ? "," : "", 5658.0 + 15.0 * i, i % 3 ? "analog" : "hdzero", i % 8 + 1, 10.0 + i, i);
    s += p;
  }
  return s + "]}";
}

// A spectrum of 5635-5955 MHz in 0.5 MHz bins (641 levels) with the given
// carriers and signals.
inline std::string spectrum_text(int carriers, int signals) {
  std::string s = R"({"first_mhz":5635.0,"bin_mhz":0.5,"at_mhz":5650.0,"at_width_mhz":33.0,"sweeps":2,"db":[)";
  for (int i = 0; i < 641; ++i) {
    char v[16];
    // Seven bins (5, 102, ... 587) are null, so readers also meet gaps among the numbers.
    if (i % 97 == 5) {
      std::snprintf(v, sizeof v, "%snull", i ? "," : "");
    } else {
      // The levels run from 3.0 to 22.9 in scattered order; bin 1 gives 3.0 + 37 / 10 = 6.7.
      std::snprintf(v, sizeof v, "%s%.1f", i ? "," : "", 3.0 + (i * 37 % 200) / 10.0);
    }
    s += v;
  }
  s += R"(],"carriers":[)";
  static char const* const kKinds[] = {"", "dji", "hdzero", "hdzero_narrow", "wifi", "digital"};
  for (int i = 0; i < carriers; ++i) {
    char c[128];
    const char* kind = kKinds[i % 6];
    // An empty kind drops the whole key: carrier 0 has none, carrier 1 ends in "kind":"dji".
    std::snprintf(c, sizeof c, R"(%s{"mhz":%.1f,"width":%.1f,"snr":%.1f%s%s%s})", i ? "," : "", 5640.0 + 15.5 * i,
                  6.0 + i % 12, 12.0 + i, *kind ? R"(,"kind":")" : "", kind, *kind ? "\"" : "");
    s += c;
  }
  s += R"(],"signals":[)";
  static char const* const kSignals[][2] = {{"dji", "DJI"},       {"hdzero", "HDZero"},
                                            {"wifi", "Wi-Fi 149\u2013161"}, {"digital", "Digital"},
                                            {"hdzero_narrow", "HDZero narrow"}, {"wifi", "Wi-Fi 100"}};
  for (int i = 0; i < signals; ++i) {
    char g[160];
    std::snprintf(g, sizeof g, R"(%s{"lo_mhz":%.1f,"hi_mhz":%.1f,"kind":"%s","label":"%s","active":%s})", i ? "," : "",
                  5640.0 + 50.0 * i, 5660.0 + 50.0 * i, kSignals[i % 6][0], kSignals[i % 6][1],
                  i % 2 ? "false" : "true");
    s += g;
  }
  return s + "]}";
}

}  // namespace tovarin::test
