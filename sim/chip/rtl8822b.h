#pragma once
// The emulated RTL8822B behind the fake USB bus: 64 KiB of byte registers
// with the behaviours a driver and the sampler wait for, the CPU memories
// and their DMA, the efuse, RF registers, the maker's firmware (recognised
// by its digests; it answers H2C commands and replays table batches) and the
// sampler's stream image, which captures the synthetic air into its rings
// and sends banks of parts and a trailer on bulk IN.
//
// The class is the core of every emulated chip: a profile (profile.h) says
// which one it is. The Jaguar3 dies are Rtl8822c (rtl8822c.h), the same
// core with the RTL8822C or RTL8822E profile; their behaviour is in
// jaguar3*.cpp.
//
// Every answer is there at the first read after the host's action unless a
// fault delays it.  Time comes only from the clock seam (driver/clock.h).
// One mutex guards the chip; the air is rendered outside it, so register
// access never waits for samples.

#include "sim/air/air.h"
#include "sim/air/scene.h"
#include "sim/chip/efuse.h"
#include "sim/chip/faults.h"
#include "sim/chip/function.h"
#include "sim/chip/jaguar3.h"
#include "sim/chip/memory.h"
#include "sim/chip/profile.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim::chip {

enum class Pacing {
  consumed,  // a virtual clock that moves one period per bank taken: deterministic
  realtime,  // the clock seam: banks captured on time, late or skipped as the reader keeps up
};

struct PacingOptions {
  Pacing mode = Pacing::consumed;
  uint32_t clock_start = 0;      // the chip clock at power-on, fifths of a microsecond
  double cap = 0;                // consumed: at most this multiple of real time (0: as fast as taken)
  double link_bytes_per_s = 0;   // 0: 400 MB/s on USB 3, 42 MB/s below
  bool render_ahead = true;      // realtime: the air rendered ahead on a chip thread
};

struct Options {
  std::string efuse = "programmed";     // an efuse profile
  std::vector<uint8_t> efuse_image;     // physical bytes used instead, when not empty
  std::map<uint16_t, uint8_t> presets;  // register bytes after power-on
  PacingOptions pacing;
  bool strict = true;                   // frames leave only while the receive path is set for them
  size_t fifo_bytes = 65536;
  Faults faults;
};

struct BulkOutRecord {
  uint8_t endpoint = 0;
  size_t length = 0;
  bool zero_packet = false;
  std::vector<uint8_t> bytes;
  bool packet_multiple = false;  // the length is a multiple of the link's packet size
  bool zlp = false;              // so a zero-length packet ended it
  TxDescJ3 desc;                 // Jaguar3: the first descriptor, decoded
  // Jaguar3: every descriptor of an aggregated block (word 7 bits 24-31 of
  // the first, at least 1), at 8-aligned offsets, as far as the transfer
  // holds them.
  std::vector<TxDescJ3> block;
};

struct H2cRecord {
  std::array<uint8_t, 32> packet{};
  bool consumed = false;  // taken by running firmware
};

struct MailboxRecord {
  int box = 0;
  uint32_t word = 0;
  uint32_t ext = 0;
  bool consumed = false;  // Jaguar3: taken by running firmware
};

struct MdioRecord {
  uint8_t address = 0;  // 0-63
  uint16_t data = 0;
  int gen = 1;          // PCIe generation the row is for, 1 or 2
};

enum class Program {
  none,    // the CPU is held
  maker,   // the maker's firmware
  stream,  // the sampler's stream image
  other,   // anything else: the CPU runs and does nothing
};

struct FirmwareState {
  Program program = Program::none;
  uint32_t boots = 0;  // CPU enables since power-on
};

struct StreamState {
  bool running = false;           // the stream image runs and sends
  bool wedged = false;
  uint32_t image_starts = 0;      // since power-on
  uint64_t banks = 0;             // captured since the image start (skipped ones included)
  uint32_t seq = 0, pulses = 0, skipped = 0;
  uint64_t frames = 0;            // handed to bulk-IN transfers since power-on
  uint64_t late_renders = 0;      // captures whose air was not rendered ahead in time
  size_t rendered_ahead = 0;      // windows waiting for their capture
  int64_t air_tick_start = 0;     // air time of bank 0's first sample, this image start
  uint64_t clock = 0;             // the chip clock, fifths of a microsecond
  size_t fifo_frames = 0, fifo_bytes = 0;
  uint32_t period = 0;            // fifths of a microsecond
  bool live = false, gapped = false;
  std::array<std::array<uint32_t, 4>, 2> requests{};  // the descriptor table's request words, as written
};

// The baseband's measurement block: channel load (CLM) and noise histogram
// (NHM). A 0->1 edge of control bit 0 starts a CLM, one of bit 1 an NHM;
// each start latches the period and (NHM) the eleven thresholds.
struct CcxRegs {
  uint16_t control = 0x0994;  // bit 0 CLM, bit 1 NHM, bits 16-31 thresholds 9-10
  uint16_t period = 0x0990;   // bits 0-15 CLM, bits 16-31 NHM
  uint16_t th0_3 = 0x0998;
  uint16_t th4_7 = 0x099C;
  uint16_t th8 = 0x09A0;
  uint8_t th8_shift = 0;
  uint16_t nhm_status = 0x0FB4;  // bit 16 done, bits 0-15 duration
  uint16_t nhm_counts[3] = {0x0FA8, 0x0FAC, 0x0FB0};
  uint16_t clm_result = 0x0FA4;  // bit 16 done, bits 0-15 busy ticks
};
inline constexpr CcxRegs kCcxJaguar2{};
inline constexpr CcxRegs kCcxJaguar3{0x1E60, 0x1E40, 0x1E44, 0x1E48, 0x1E5C, 16,
                                     0x2D4C, {0x2D40, 0x2D44, 0x2D48}, 0x2D88};

struct CcxKnobs {
  CcxRegs regs;               // where the block sits
  int nhm_after_reads = 0;    // status reads after a start that still show it running; -1: never done
  int clm_after_reads = 0;    // the same for the CLM result
  uint16_t busy_ticks = 0;
  std::array<uint8_t, 12> bins{};
  uint16_t duration = 0;
};

struct CcxState {
  uint32_t clm_starts = 0;
  uint32_t nhm_starts = 0;
  uint16_t clm_period = 0;  // latched at the last CLM start
  uint16_t nhm_period = 0;  // latched at the last NHM start
  std::array<uint8_t, 11> thresholds{};  // latched at the last NHM start
};

// The logic analyser at 0x07C0 (off: 0x07C0 is a plain register). Arming
// (bit 1 or 2 going to 1) makes it busy until the given number of one-byte
// polls of 0x07C0 have seen it so. While 0x0106 is 0x69 the packet-buffer
// window shows the recording: the 32-bit word at packet-buffer byte address
// a (page of 0x0140 less 0x780, times 4096, plus the window offset) holds
// a / 8.
struct LaKnobs {
  bool enabled = false;
  bool latches = true;         // false: the arm bits never stay (no analyser)
  int busy_polls = 0;          // -1: busy for good
  uint32_t write_pointer = 0;  // 0x07C0 bits 16-30, in 8-byte words
  bool wrapped = false;        // 0x07C0 bit 31
};

// The baseband's false-alarm and CCA counters as the gain control (DIG)
// reads them: 0x0F48 bits 0-15 (OFDM false alarms), 0x0A5C bits 0-15 (CCK
// false alarms), 0x0F08 (OFDM CCA bits 16-31, CCK CCA bits 0-15). A
// counter reads 0 while its reset is held (0x09A4 bit 17 high, 0x0A2C bit
// 15 low, 0x0B58 bit 0 high); the release of the OFDM reset ends one
// period. Each period counts one script entry (the last repeating), or,
// with the model, false alarms that fall as the IGI of 0x0C50 rises:
// at_floor at IGI 0x1C, per_step fewer for every step above it (a quarter
// of them CCK), never below 0. Neither set: the registers are plain.
struct DigCounts {
  uint16_t ofdm_fa = 0;
  uint16_t cck_fa = 0;
  uint16_t ofdm_cca = 0;
  uint16_t cck_cca = 0;
};
struct DigKnobs {
  std::vector<DigCounts> script;
  bool model = false;
  uint32_t at_floor = 1500;
  uint32_t per_step = 40;
};

// The noise probe: while 0x09E4 bit 30 is set, each read of 0x0FF0 shows
// the next script word (the last repeating); otherwise 0x0FF0 is plain.
struct NoiseKnobs {
  std::vector<uint32_t> script;
};

// Wi-Fi frames on the air: one OFDM frame (rate 12, PHY status, 64 bytes)
// every period_us of the clock seam, into the FIFO in front of bulk IN.
// Its CFO tail follows the crystal cap in 0x0024 bits 25-30:
// cfo_per_step x (xtal_target - cap), so that a host trimming the crystal
// against it closes a loop.
struct AirFrameKnobs {
  bool enabled = false;
  uint32_t period_us = 10000;
  uint8_t power = 60;  // paths A and B, dBm + 110
  int xtal_target = 40;
  int cfo_per_step = 2;
};

class Rtl8822b : public Function {
 public:
  Rtl8822b(Options options, Link const& link, Profile const& profile = kRtl8822b);
  ~Rtl8822b() override;
  Rtl8822b(Rtl8822b const&) = delete;
  Rtl8822b& operator=(Rtl8822b const&) = delete;

  // Function: what the fake libusb calls; also the direct entry points of
  // an in-process transport.
  void attach(Link const& link) override;
  void power_on() override;
  int control_read(uint32_t addr, uint8_t* data, uint16_t len, unsigned timeout_ms) override;
  int control_write(uint32_t addr, uint8_t const* data, uint16_t len, unsigned timeout_ms) override;
  int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet) override;
  void pull_in(int posted, std::vector<std::vector<uint8_t>>& frames) override;
  std::optional<quarnell::Clock::time_point> next_in_due() override;
  bool wants_unplug() const override;

  // Knobs while the chip runs.
  void set_scene(Scene const& scene);  // the air of live captures (else SIM_SCENE, else the default scene)
  void add_fault(DelayFault const& f);
  void add_fault(RegisterFault const& f);
  void add_fault(StreamFault const& f);
  void set_chip_faults(ChipFaults const& f);
  void clear_faults();
  void set_ccx(CcxKnobs const& k);
  void set_la(LaKnobs const& k);
  void set_sys_cfg(uint32_t value);  // SYS_CFG1 (0x00F0) as reads show it
  void set_dig(DigKnobs const& k);
  void set_noise(NoiseKnobs const& k);
  void set_air_frames(AirFrameKnobs const& k);
  // At image start `start` (counted from 1 since power-on) the stream image
  // sends these frames through the receive FIFO in place of its banks, and
  // nothing more: a scripted source behind the same framing and gate.
  void script_in(uint32_t start, std::vector<std::vector<uint8_t>> frames);

  // The chip as a bring-up leaves it, without traffic: the maker's firmware
  // running (0x0080 = 0xC078), the MAC and receive path set up, RF 0x18 of
  // both paths at the channel and width, IGI 0x40 on both paths (Jaguar3:
  // 0x1D70 = 0x2020).
  void preset_brought_up(int channel, int width_mhz);

  // Sends n SRAM bytes from addr as one bulk-IN frame, behind whatever is
  // in the FIFO.  False when the range is not in SRAM.
  bool send_sram(uint32_t addr, size_t n);

  // Inspection; nothing here counts as a read or changes the chip.
  uint32_t peek(uint32_t addr, int len) const;  // a register as a read shows it now
  uint32_t rf(int path, uint8_t reg) const;
  uint32_t coex(uint16_t addr) const;
  std::vector<uint8_t> efuse() const;                           // physical bytes
  std::vector<uint8_t> memory(uint32_t addr, size_t n) const;  // chip address; empty outside the memories
  std::vector<BulkOutRecord> bulk_outs() const;
  std::vector<H2cRecord> h2c() const;
  std::vector<MailboxRecord> mailbox() const;
  std::vector<MdioRecord> mdio() const;  // PCIe PHY writes, oldest first
  FirmwareState firmware() const;
  StreamState stream() const;
  std::vector<std::string> events() const;
  uint64_t control_transfers() const;
  Link link() const;
  CcxState ccx() const;
  uint64_t tsf() const;  // microseconds, counting on the clock seam since the last load
  // The CSI tone table: bytes written through 0x1D94 (index in bits 16-23,
  // byte in bits 0-7) while 0x1EE8 bits 0-1 are 3, by index.
  std::map<int, uint8_t> tone_table() const;
  uint32_t dig_periods() const;   // releases of the OFDM false-alarm reset since power-on
  uint32_t noise_reads() const;   // 0x0FF0 reads while the probe was on
  uint64_t air_frames() const;    // frames the air put into the FIFO

 private:
  friend class Rtl8822c;

  // Registers (rtl8822b.cpp).
  struct Pending {
    bool active = false;
    bool never = false;
    bool pulse = false;  // held until a 0x0004 bit 3 pulse
    int reads_left = 0;
    uint32_t arg = 0;
  };
  void power_on_locked();
  void apply_presets_locked();
  int register_fault_locked(bool write, uint32_t addr, uint16_t len);
  void store_locked(uint32_t addr, uint8_t const* data, uint16_t len);
  void load_locked(uint32_t addr, uint8_t* data, uint16_t len) const;
  uint8_t byte_locked(uint32_t addr) const;
  void run_hooks_locked(uint32_t addr, uint16_t len);
  void count_reads_locked(uint32_t addr, uint16_t len);
  void answer_locked(Answer a, uint32_t arg);
  void apply_answer_locked(Answer a, uint32_t arg);
  bool delayed_locked(Answer a, uint32_t arg);
  uint32_t reg32(uint16_t addr) const;
  void set_reg32(uint16_t addr, uint32_t v);
  void log_locked(std::string text);

  // The measurement and capture blocks, the TSF and the tone table
  // (blocks.cpp): what a read of theirs shows is put in place before the
  // read, and a write acts after it is stored.
  void blocks_read_locked(uint32_t addr, uint16_t len);
  void blocks_before_write_locked(uint32_t addr, uint16_t len);
  void blocks_write_locked(uint32_t addr, uint16_t len);
  void blocks_power_on_locked();
  uint64_t tsf_locked() const;
  bool ccx_result_byte(uint32_t addr) const;
  uint8_t la_window_byte_locked(uint32_t addr) const;

  // The receive-side models (radio_models.cpp): the DIG counters, the noise
  // probe, the TX-status reports of sent frames and the frames of the air.
  void models_power_on_locked();
  void models_read_locked(uint32_t addr, uint16_t len);
  void models_before_write_locked(uint32_t addr, uint16_t len);
  void models_write_locked(uint32_t addr, uint16_t len);
  DigCounts dig_counts_locked() const;
  void tx_report_locked(uint8_t const* data, size_t len);
  void air_frames_locked(int64_t now_ns);

  void efuse_start_locked();
  void ddma_start_locked();
  void ddma_run_locked(uint32_t ctrl);
  void cpu_write_locked();
  void boot_locked();
  void halt_locked(char const* why);
  void coex_locked();
  void rf_write_locked(int path, uint32_t v);
  void rf_store_locked(int path, uint8_t reg, uint32_t value);
  uint32_t rf_locked(int path, uint8_t reg) const;
  void iqk_locked();
  void mailbox_locked(int box);
  void mdio_locked();
  void cr_write_locked(uint8_t old_cr);
  int beacon_queue_locked(uint8_t const* data, size_t len);
  int store_reserved_page_locked(uint8_t const* data, size_t len, char const* what);
  int h2c_queue_locked(uint8_t const* data, size_t len);
  void offload_locked(std::array<uint8_t, 32> const& packet);
  uint32_t clock_fifths_locked() const;
  bool jaguar3() const { return profile_.family == Family::jaguar3; }

  // Where the stream model's air is tuned: RF 0x18 of path A, and the gain
  // of each path from its IGI.
  struct Tuning {
    double centre_hz = 0;
    int width = 0;
    double gain_db[2] = {0, 0};
  };
  Tuning tuning_locked() const;

  // The Jaguar3 dies (jaguar3.cpp, jaguar3_engines.cpp).
  void j3_setup();
  void j3_power_on_locked();
  bool j3_viewed(uint32_t addr, uint16_t len) const;
  void j3_read_locked(uint32_t addr, uint8_t* data, uint16_t len);
  uint32_t j3_word_locked(uint32_t dword, int noise1, int noise2) const;
  void j3_count_read_locked(uint32_t dword);
  bool j3_store_window_locked(uint32_t addr, uint8_t const* data, uint32_t n);
  void j3_hook_locked(uint8_t hook, uint32_t addr);
  void j3_efuse_start_locked();
  void j3_boot_locked();
  void j3_mailbox_answer_locked(int box);
  // Jaguar3: a chip-to-host TX report on bulk-IN for each data frame of
  // a block that asks for one.
  void j3_tx_reports_locked(BulkOutRecord const& rec);
  int j3_bulk_out_locked(BulkOutRecord& rec, uint8_t const* data, size_t len);
  void j3_preset_locked(int channel, int width_mhz);
  void j3_rf_store_locked(int path, uint8_t reg, uint32_t value);
  uint32_t j3_rf_locked(int path, uint8_t reg) const;
  int j3_thermal_locked(int path) const;
  uint32_t j3_gain_word_locked(int path) const;
  void j3_one_shot_locked();
  void j3_tap_locked();
  void j3_tx_gain_locked();
  void j3_dack_write_locked(uint32_t dword);
  uint32_t j3_dack_word_locked(uint32_t dword) const;
  bool j3_dack_done_locked(int kind, int path) const;
  uint32_t j3_offsets_word_locked(int noise1, int noise2) const;
  uint32_t j3_offset_code_locked(int path, bool q) const;
  void j3_event_locked(EngineEvent const& e);

  // The stream image (stream.cpp).
  struct PlanItem {
    enum class Kind { part, stray, trailer } kind = Kind::part;
    int part = 0;
    uint32_t length = 0;       // part: bytes sent of the 16,376
    std::vector<uint8_t> bytes;  // stray
  };
  struct FifoFrame {
    std::vector<uint8_t> bytes;
    int64_t ready_ns = 0;  // realtime: when it entered the FIFO
  };
  struct Capture {  // a live capture, rendered outside the chip's lock
    uint64_t gen = 0;
    int64_t tick = 0;
    double centre_hz = 0;
    int shift = 1;
    bool reset = false;     // the receive chain starts from rest (image start, retune)
    double gain_db[2] = {0, 0};
    uint64_t counter = 0;   // the running sample count at its first word
    std::vector<uint8_t> bytes;
  };
  void image_start_locked();
  void image_stop_locked();
  bool gate_open_locked() const;
  bool stream_pull_locked(int64_t now_ns, int& posted, std::vector<std::vector<uint8_t>>& frames, Capture& job);
  bool consumed_step_locked(int64_t now_ns, int& posted, std::vector<std::vector<uint8_t>>& frames, Capture& job);
  bool realtime_step_locked(int64_t now_ns, int& posted, std::vector<std::vector<uint8_t>>& frames, Capture& job);
  bool open_bank_locked(int64_t t_ns, Capture& job);
  int64_t due_ns_locked(uint64_t bank) const;
  uint64_t fifths_at(int64_t t_ns) const;
  int64_t tick_at(int64_t t_ns) const;
  uint32_t next_item_bytes_locked() const;
  void stream_words_locked();
  void finish_capture_locked(Capture& job);
  void build_plan_locked();
  std::vector<uint8_t> produce_locked(int64_t t_ns);
  std::vector<uint8_t> part_frame_locked(int part, uint32_t length);
  std::vector<uint8_t> trailer_locked();
  void bank_faults_locked();
  void wedge_locked(int64_t now_ns, bool sticky);
  void pulse_locked(bool by_host);
  void update_wedge_locked(int64_t now_ns);
  std::vector<StreamFault const*> faults_at_locked(uint64_t bank) const;
  uint64_t xfer_fifths_locked(size_t bytes) const;
  double link_rate_locked() const;
  int64_t fifths_to_ns(uint64_t fifths) const;

  // The air (render.cpp).
  struct AirBox {
    explicit AirBox(Scene const& scene) : air(scene) {}
    Air air;
    bool placed = false;  // window side: the air has been placed once
  };
  void render(Capture& job);
  std::shared_ptr<AirBox> ensure_air();
  void ahead_request(int64_t tick, double centre_hz, int shift);
  void ahead_loop();

  Profile const& profile_;
  Options options_;
  mutable std::mutex mutex_;
  std::mutex pull_mutex_;  // one pull_in at a time

  Link link_;
  int64_t created_ns_ = 0;
  int64_t power_ns_ = 0;
  std::array<uint8_t, 0x10000> reg_{};
  std::array<uint8_t, 0x10000> hook_{};
  std::array<uint8_t, 0x10000> filter_{};
  std::array<uint8_t, 0x10000> view_{};  // Jaguar3: bytes a read composes rather than copies
  std::map<uint32_t, uint8_t> wide_;  // addresses above 0xFFFF, a plain store
  std::array<std::array<uint32_t, 256>, 2> rf_{};
  std::map<uint16_t, uint32_t> coex_;
  EfuseImage efuse_;
  Memories mem_;
  std::array<Pending, kAnswers> pending_{};
  int pending_count_ = 0;
  std::array<int, kAnswers> delay_used_{};  // actions each delay fault has taken
  Faults faults_;
  uint64_t transfers_ = 0;

  Program program_ = Program::none;
  bool cpu_enabled_ = false;
  uint32_t boots_ = 0;
  uint32_t h2c_start_ = 0;  // where the H2C queue wraps to
  uint32_t ddma_src_ = 0, ddma_dst_ = 0;  // of the copy that waits for its answer
  Jaguar3State j3_;
  Jaguar3Knobs j3_knobs_;
  bool rx_pulse_armed_ = false;
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> scripts_;

  std::deque<BulkOutRecord> bulk_outs_;
  size_t bulk_out_bytes_ = 0;
  std::deque<H2cRecord> h2c_;
  std::deque<MailboxRecord> mailbox_;
  std::deque<MdioRecord> mdio_;
  std::deque<std::string> events_;

  // Stream image state.
  struct Image {
    bool running = false;
    uint64_t gen = 0;
    uint32_t ring[2] = {0, 0};
    uint32_t desc[2][4] = {};
    std::array<std::array<uint32_t, 4>, 2> req{};
    bool live = true, gapped = false;
    uint32_t period = 0, part_word = 0, wedge_us = 0, skip_word = 0;
    int shift = 1;
    uint64_t n = 0;  // banks since the start, skipped ones included
    uint32_t seq = 0, pulses = 0, skipped = 0;
    // The bank being sent.
    bool open = false;
    bool captured = false;
    uint64_t bank = 0;
    uint32_t bank_seq = 0;
    int ring_index = 0;
    uint64_t due = 0;  // fifths
    uint64_t part_start[4] = {0, 0, 0, 0};
    uint64_t ended = 0;
    std::vector<PlanItem> plan;
    size_t next = 0;
    uint8_t kept[128] = {};
    bool desc_written[4] = {false, false, false, false};
    bool wedged = false, wedge_sticky = false;
    int64_t wedged_ns = 0;
    // Tuning of the last capture, to see retunes.
    bool tuned = false;
    double centre_hz = 0;
    int width = 0;
    int64_t next_tick = 0;  // air time the next capture would continue from
    uint64_t faults_done = 0;  // bank + 1 whose faults before capture have acted
    // Realtime.
    int64_t t0_ns = 0;
    int64_t ready_ns = 0;      // when the next item of the open bank may leave
    int64_t gap_base_ns = 0;   // gapped: when the last bank was sent
  } img_;
  uint32_t image_starts_ = 0;
  uint64_t vclock_ = 0;        // consumed: the virtual chip clock, fifths
  int64_t air_tick_ = 0;       // consumed: air time, moving with the virtual clock
  int64_t air_tick_start_ = 0;
  uint64_t air_samples_ = 0;   // samples of the banks captured or skipped, for the words' top bits
  int64_t cap_anchor_ns_ = -1;
  uint64_t cap_anchor_fifths_ = 0;
  std::optional<int64_t> cap_wait_ns_;
  std::deque<FifoFrame> fifo_;
  size_t fifo_bytes_ = 0;
  uint64_t frames_sent_ = 0;
  bool unplug_ = false;
  // Realtime link state.
  int64_t link_free_ns_ = 0;
  int leftover_ = 0;            // transfers left unfilled by the last pull
  bool told_none_ = true;       // the last pull was told no transfer is posted
  int64_t no_post_since_ = -1;  // when the posted transfers ran out
  int64_t sim_ns_ = 0;          // realtime: events simulated up to here
  int rt_avail_ = 0;            // transfers that may take frames in this pull
  int rt_handed_ = 0;
  bool rt_at_now_ = false;
  Capture job_;                 // pull_in's capture, reused

  // Air.
  std::mutex air_mutex_;      // the scene and the air made from it
  std::shared_ptr<Scene const> scene_;
  std::shared_ptr<AirBox> air_;
  std::string air_error_;
  std::mutex window_mutex_;  // the air's window side
  std::mutex model_mutex_;   // the air's receive chain
  AirWindow capture_window_;  // pull_in's, under pull_mutex_
  // Render-ahead (realtime).
  struct Ahead {
    int64_t tick = 0;
    double centre_hz = 0;
    int shift = 0;
    AirWindow window;
  };
  mutable std::mutex ahead_mutex_;
  std::condition_variable ahead_cv_;
  std::deque<Ahead> ahead_;
  std::deque<AirWindow> ahead_spare_;  // buffers to reuse
  bool ahead_wanted_ = false;
  int64_t ahead_tick_ = 0;      // the next window the thread renders
  int64_t ahead_busy_ = -1;     // the window it renders now
  double ahead_centre_ = 0;
  int ahead_shift_ = 1;
  uint64_t ahead_gen_ = 0;
  bool ahead_stop_ = false;
  std::thread ahead_thread_;
  std::atomic<uint64_t> late_renders_{0};

  // Measurement and capture blocks.
  CcxKnobs ccx_;
  CcxState ccx_state_;
  uint32_t ccx_control_seen_ = 0;
  bool clm_running_ = false, nhm_running_ = false;
  int clm_reads_ = 0, nhm_reads_ = 0;
  LaKnobs la_;
  uint8_t la_arm_seen_ = 0;
  bool la_busy_ = false;
  int la_polls_ = 0;
  uint64_t tsf_base_us_ = 0;
  int64_t tsf_base_ns_ = 0;
  std::map<int, uint8_t> tone_table_;

  // Receive-side models.
  DigKnobs dig_;
  uint32_t dig_period_ = 0;
  bool dig_reset_held_ = false;  // 0x09A4 bit 17 before the write being made
  NoiseKnobs noise_;
  size_t noise_next_ = 0;
  uint32_t noise_reads_ = 0;
  AirFrameKnobs air_frames_;
  int64_t next_air_ns_ = 0;
  uint64_t air_frames_made_ = 0;
  uint32_t efuse_flip_seen_ = 0;  // reads of the efuse byte of an efuse_flip fault
};

}  // namespace sim::chip
