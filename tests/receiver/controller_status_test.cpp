// The status JSON, the spectrum JSON and the periodic watch line.

#include "tests/receiver/controller_support.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace zk::test {
namespace {

using Access = RadioTestAccess;
using StatusTest = ControllerTest;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares the whole text, not the parsed values, so the order of the members and the way each
// number is written are fixed too. A member added to the status has to be added here at the same
// place.
TEST_F(StatusTest, BeforeTheFirstOpen) {
  Radio radio;
  EXPECT_EQ(radio.status_json(),
            R"({"open":false,"usb3":false,"chip":"","rx_state":"closed","rx_error":"","last_fault":"","mode":"idle",)"
            R"("freq_hz":0,"watch_hz":0,"fs":0,"banks":0,"dropped":0,"decode_dropped":0,"stream_dropped":0,)"
            R"("late_busy":0,"restarts":0,"unwedged":0,"gain_retries":0,"dsp_load":0,"kind":"analog",)"
            R"("watch_msps":0,"fallback":false,"dead":false,"wedged":false,"offset_tuning":false,"centre_hz":0,)"
            R"("gain_db":15,"gain_auto":true,"decode_load":0,"video":{"locked":false,"holding":false,"lock":0,)"
            R"("std":"?","rate":0,"fps":0,"acquisitions":0,"losses":0,"rephases":0,"colour":false},)"
            R"("antennas":{"diversity":"off","active":0,"switches":0,"snr_a":-99,"snr_b":-99,"snr_c":-99,)"
            R"("b_share":0,"a_fade":0,"rescued":0,"coherence":0,"lag":0,"lag_measured":false},"test":null,)"
            R"("pilots":[]})");
}

TEST(Jstr, EscapesQuotesDropsControlBytesKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bytes below 0x20 vanish while 0x7f and the UTF-8 sequences pass unchanged. The split literals
  // stop a hex escape from taking in the letter after it ("\x01d" would be one escape), and the
  // last case gives its length because a plain literal would end at the zero byte.
  for (Case const& c : {Case{"", R"("")"}, Case{"a\"b", R"("a\"b")"}, Case{"a\\b", R"("a\\b")"},
                        Case{"a\nb\tc\x01" "d", R"("abcd")"}, Case{"\x7f", "\"\x7f\""},
                        Case{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, Case{"a\xe2\x80\x94" "b", "\"a\xe2\x80\x94" "b\""},
                        Case{std::string("a\0b", 3), R"("ab")"}}) {
    const std::string got = jstr(c.in);
    // Must stop the test on a mismatch, since the loop below indexes c.out by the length of got.
    ASSERT_EQ(got.size(), c.out.size()) << c.in;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(c.out[i])) << c.in << " at " << i;
    }
  }
}

TEST_F(StatusTest, ReceiverTextsReachTheStatusIntact) {
  const std::string nasty = "q\"b\\n\nt\t\x01 \x7f caf\xc3\xa9 \xe2\x80\x94";
  // What is left after writing and parsing: the real newline, the tab and the 0x01 are gone, while
  // the quote, the backslash with the letter n after it, 0x7f and the UTF-8 characters come back
  // as they went in.
  const std::string clean = "q\"b\\nt \x7f caf\xc3\xa9 \xe2\x80\x94";
  control().set_chip(nasty);
  Radio radio;
  radio.open(-1);
  ASSERT_TRUE(control().step(1));
  control().kill_worker(1, nasty);
  // The stop is noticed on another thread, so the status is read only after its log line has
  // appeared.
  ASSERT_TRUE(log().wait_for("radio: receiver stopped"));
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["chip"], clean);
  EXPECT_EQ(s["rx_error"], "stream wedged, open the adapter again: " + clean);
  EXPECT_EQ(s["last_fault"], "stream wedged, open the adapter again: " + clean);
  EXPECT_EQ(s["rx_state"], "error");
  radio.close();
  // Closing also forgets the chip's name, so the status does not go on naming an adapter that is
  // no longer open.
  EXPECT_EQ(status(radio)["chip"], "");
}

// JSON has no way to write infinity or NaN, so a single such measurement would make the whole
// status unreadable to a parser.
TEST_F(StatusTest, NumbersThatAreNotFiniteAreWrittenAsZero) {
  Radio radio;
  Access::with_state(radio, [](Radio& r) {
    // The SNR is written in a watch only, so without this mode its infinite value would never
    // reach the text.
    Access::mode(r) = Radio::kWatch;
    Access::dsp_load(r) = kInf;
    Access::decode_load(r) = std::nan("");
    Access::snr_db(r) = static_cast<float>(kInf);
    Access::video(r).lock = std::nanf("");
    Access::fps(r) = -static_cast<float>(kInf);
  });
  const std::string text = radio.status_json();
  EXPECT_NE(text.find(R"("dsp_load":0,)"), std::string::npos);
  // Finding both members in one piece of text also fixes that the SNR follows the decode load
  // directly.
  EXPECT_NE(text.find(R"("decode_load":0,"snr_db":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("lock":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("fps":0,)"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST_F(StatusTest, TheStreamRateIsWrittenInGeneralNotation) {
  Radio radio;
  radio.open(-1);
  ASSERT_TRUE(control().step(1));
  // Looks at the raw text, as 40000000 and 4e+07 are equal once parsed.
  EXPECT_NE(radio.status_json().find(R"("fs":4e+07,)"), std::string::npos);
}

TEST_F(StatusTest, ScanProgressStandsRightAfterTheGainOnlyWhileScanning) {
  Radio radio;
  radio.open(-1);
  EXPECT_EQ(radio.status_json().find("scan_step"), std::string::npos);
  radio.scan(0, Kind::analog);
  // Pacing is stepped and no bank is released after the scan request, so the progress stays at
  // step 0 of 29. The neighbours are part of the searched text to fix the place of the two
  // members.
  EXPECT_NE(radio.status_json().find(R"("gain_auto":true,"scan_step":0,"scan_steps":29,"decode_load":)"),
            std::string::npos);
  radio.idle();
  EXPECT_EQ(radio.status_json().find("scan_step"), std::string::npos);
}

TEST_F(StatusTest, TheSnrIsWrittenOnlyDuringAWatchOnceMeasured) {
  Radio radio;
  struct Case {
    int mode;
    float snr;
    bool written;
  };
  // A negative SNR stands for not measured yet, while 0 is a real reading: in a watch, -1 leaves
  // the member out and 0 writes it. In the other modes even a good 20 dB stays out. The radio is
  // never opened, so no thread of its own alters the values between setting and reading.
  for (Case c : {Case{Radio::kIdle, 20, false}, Case{Radio::kScan, 20, false}, Case{Radio::kSweep, 20, false},
                 Case{Radio::kWatch, -1, false}, Case{Radio::kWatch, 0, true}, Case{Radio::kWatch, 12.5, true}}) {
    Access::with_state(radio, [&](Radio& r) {
      Access::mode(r) = c.mode;
      Access::snr_db(r) = c.snr;
    });
    const nlohmann::json s = status(radio);
    EXPECT_EQ(s.contains("snr_db"), c.written) << c.mode << " " << c.snr;
    if (c.written) {
      // Exact comparison works because 0 and 12.5 have exact binary forms.
      EXPECT_EQ(s["snr_db"], c.snr);
    }
  }
}

TEST_F(StatusTest, PilotsCarryTheirKindsMembersAndWholeSecondsOfAge) {
  Radio radio;
  const int64_t now = now_ms();
  Access::with_state(radio, [&](Radio& r) {
    Pilot analog;
    analog.mhz = 5800;
    analog.kind = Kind::analog;
    analog.name = "F4";
    analog.std = "PAL";
    analog.snr = 21.5f;
    analog.evm = -9;
    // 1.999 s old, which counts as 1 whole second: the age is cut, not rounded to 2.
    analog.t_ms = now - 1999;
    Pilot hdz;
    hdz.mhz = 5658;
    hdz.kind = Kind::hdzero;
    hdz.name = "R1";
    hdz.std = "HDZero";
    hdz.snr = 18;
    hdz.evm = -17.5f;
    hdz.t_ms = now + 4500;  // another clock's reading, a little ahead
    Access::pilots(r).list = {analog, hdz};
  });
  const nlohmann::json pilots = status(radio)["pilots"];
  ASSERT_EQ(pilots.size(), 2u);
  EXPECT_EQ(pilots[0]["mhz"], 5800);
  EXPECT_EQ(pilots[0]["kind"], "analog");
  EXPECT_EQ(pilots[0]["name"], "F4");
  EXPECT_EQ(pilots[0]["std"], "PAL");
  // The evm was set to -9 above, yet an analog pilot leaves it out; only the HDZero entry carries
  // it.
  EXPECT_FALSE(pilots[0].contains("evm"));
  EXPECT_GE(pilots[0]["age_s"].get<int>(), 1);
  EXPECT_LE(pilots[0]["age_s"].get<int>(), 2);  // the status read its clock a moment later
  EXPECT_EQ(pilots[1]["kind"], "hdzero");
  EXPECT_EQ(pilots[1]["evm"], -17.5);
  EXPECT_EQ(pilots[1]["age_s"], -4);  // toward zero, not down to -5
}

TEST_F(StatusTest, AnHdzeroWatchWritesItsOwnMembers) {
  Radio radio;
  Access::with_state(radio, [](Radio& r) {
    Access::mode(r) = Radio::kWatch;
    Access::watch_kind(r) = Kind::hdzero;
  });
  std::ostringstream hdz;
  // No pipeline runs here, so the status must hold the members of a default HdzWatch::Status.
  // Their text brings its own leading comma, which is why it is joined straight onto gain_auto
  // below.
  HdzWatch::Status{}.json(hdz);
  const std::string text = radio.status_json();
  // With gain_auto before and test after, nothing else fits in between, so the analog members such
  // as decode_load, video and antennas must be absent.
  EXPECT_NE(text.find(R"("gain_auto":true)" + hdz.str() + R"(,"test":null)"), std::string::npos) << text;
  const nlohmann::json s = nlohmann::json::parse(text);
  EXPECT_EQ(s["kind"], "hdzero");
}

TEST_F(StatusTest, TheWatchRateIsWrittenOnlyInAWatch) {
  Radio radio;
  Access::with_state(radio, [](Radio& r) {
    Access::mode(r) = Radio::kWatch;
    Access::rate_shift(r) = 2;
  });
  // The rate is 80 MS/s halved once per shift: 80 / 2 / 2 = 20. The shift stays at 2 for the next
  // check, so the 0 there comes from the mode alone.
  EXPECT_EQ(status(radio)["watch_msps"], 20);
  Access::with_state(radio, [](Radio& r) { Access::mode(r) = Radio::kTest; });
  EXPECT_EQ(status(radio)["watch_msps"], 0);
}

TEST_F(StatusTest, TheSpectrumIsTheBandPicturesOwnText) {
  Radio radio;
  Access::with_state(radio, [](Radio& r) {
    Access::freq_hz(r) = 5.7e9;
    // Set for every case, though only the sweep may report the 3 passes; the other modes must give
    // 0.
    Access::sweep_plan(r).passes = 3;
  });
  const BandPicture reference;
  struct Case {
    int mode;
    double at;
    uint64_t sweeps;
  };
  // Idle and watch give no position, a scan gives the tuned frequency, and a sweep gives the
  // frequency and its passes. The radio's picture has taken in no data, so an untouched
  // BandPicture writes the same text.
  for (Case c : {Case{Radio::kIdle, 0, 0}, Case{Radio::kWatch, 0, 0}, Case{Radio::kScan, 5.7e9, 0},
                 Case{Radio::kSweep, 5.7e9, 3}}) {
    Access::with_state(radio, [&](Radio& r) { Access::mode(r) = c.mode; });
    EXPECT_EQ(radio.spectrum_json(5.6e9, 5.8e9), reference.json(5.6e9, 5.8e9, c.at, 33e6, c.sweeps)) << c.mode;
  }
}

TEST_F(StatusTest, TheWatchLineOfAnAnalogWatch) {
  Radio radio;
  Access::with_state(radio, [](Radio& r) {
    Access::watch_hz(r) = 5.8e9;
    Access::dsp_load(r) = 0.03;
  });
  // First a line with nothing measured: the standard shows as "?", the colour as grey and the
  // counters as 0.
  Access::log_watch(radio, wsdr::RxStatus{});
  wsdr::RxStatus rx;
  // The counters here and below take different values, so two swapped in the line would show:
  // faults appear as restarts, dma_pulses as unwedged, and dropped_later as the stream's drops.
  rx.stale_banks = 1;
  rx.faults = 2;
  rx.dma_pulses = 3;
  rx.gain_retries = 4;
  rx.dropped_later = 5;
  Access::with_state(radio, [](Radio& r) {
    Decoder::Stats& v = Access::video(r);
    v.std = "PAL";
    v.colour = true;
    v.holding = true;
    // 0.875 and the 33.25 below lie exactly between two printed values and go to the even digit,
    // giving 0.88 and 33.2.
    v.lock = 0.875f;
    v.acquisitions = 6;
    v.losses = 7;
    v.rephases = 8;
    v.level_jumps = 9;
    v.fields_coasted = 10;
    v.fields_put_right = 11;
    v.holds = 12;
    v.sync_snr = 33.25f;
    v.filter_width_mhz = 14;
    Access::fps(r) = 25;
    Access::decode_load(r) = 0.5;
  });
  // Called outside with_state because this helper takes the state lock itself.
  Access::log_watch(radio, rx);
  const std::vector<std::string> lines = log().starting("status: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "status: watch 5800.0 MHz, gain 15 dB, stream 0 counts, cpu demod 3% decode 0%, dropped stream 0 usb 0 "
            "decode 0, stale 0, restarts 0, unwedged 0, gain retries 0, ? grey lock 0.00 fps 0, acq 0 lost 0 "
            "rephase 0, level jumps 0, fields coasted 0 put right 0, holds 0, sync snr 0.0, channel filter 0 MHz, "
            "torn frames hidden 0");
  EXPECT_EQ(lines[1],
            "status: watch 5800.0 MHz, gain 15 dB, stream 0 counts, cpu demod 3% decode 50%, dropped stream 5 usb 0 "
            "decode 0, stale 1, restarts 2, unwedged 3, gain retries 4, PAL colour held lock 0.88 fps 25, acq 6 "
            "lost 7 rephase 8, level jumps 9, fields coasted 10 put right 11, holds 12, sync snr 33.2, channel "
            "filter 14 MHz, torn frames hidden 0");
}

TEST_F(StatusTest, TheWatchLineOfAnHdzeroWatch) {
  Radio radio;
  Access::with_state(radio, [](Radio& r) {
    Access::watch_hz(r) = 5.658e9;
    Access::watch_kind(r) = Kind::hdzero;
    Access::dsp_load(r) = 0.25;
  });
  wsdr::RxStatus rx;
  // This line names the usb drops before the stream's, the reverse of the analog line, so the 2
  // has to appear after "stream".
  rx.dropped_later = 2;
  Access::log_watch(radio, rx);
  const std::vector<std::string> lines = log().starting("status: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "status: HDZero 5658.0 MHz, gain 15 dB, load resample 25%, dropped usb 0 stream 2, stale 0, "
                      "restarts 0, unwedged 0, gain retries 0, " +
                          HdzWatch::Status{}.log());
}

}  // namespace
}  // namespace zk::test
