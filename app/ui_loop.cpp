#include "app/ui_loop.h"

#include "app/channels.h"
#include "app/ui_big_view.h"
#include "app/ui_keys.h"
#include "app/ui_panel.h"
#include "app/ui_plot.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tovarin {
namespace {

constexpr double kStatusPeriod = 0.25;
constexpr double kSpectrumPeriod = 0.2;

zk::Kind kind_of(Settings const& s) { return s.hdzero ? zk::Kind::hdzero : zk::Kind::analog; }

bool running(App const& app) { return app.state.load() == kAdapterRunning && app.radio; }

void start_sweep(App& app) {
  const PlotRange r = plot_range(app.settings.band);
  app.radio->sweep(r.lo * 1e6, r.hi * 1e6);
  app.adopt_scan = false;
}

// A text that does not parse, or a source that throws, leaves the old value.
void parse_into(nlohmann::json& out, TextSource const& source) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(source());
    out = std::move(parsed);
  } catch (...) {
  }
}

}  // namespace

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void resume_after_open(App& app) {
  apply_settings(app);
  if (app.tab == 1) {
    if (running(app)) start_sweep(app);
  } else if (app.settings.channel_mhz > 0) {
    watch_current(app, true);
  } else if (running(app)) {
    app.radio->scan(0, kind_of(app.settings));
    app.adopt_scan = true;
    clear_picture();
  }
}

void poll_status(App& app, double now, TextSource const& source) {
  if (!running(app)) {
    app.status = nlohmann::json::object();
    return;
  }
  if (now - app.status_at <= kStatusPeriod) return;
  parse_into(app.status, source ? source : [&app] { return app.radio->status_json(); });
  app.status_at = now;
  if (app.adopt_scan) adopt_scan_result(app);
}

void adopt_scan_result(App& app) {
  const std::string mode = jstr(app.status, "mode");
  if (mode == "scan") return;
  app.adopt_scan = false;
  if (mode != "watch") return;
  const double mhz = jnum(app.status, "watch_hz") / 1e6;
  const bool hdzero = jstr(app.status, "kind") == "hdzero";
  // The controller never reports a watch beyond the band; a value that could
  // not be a channel number is left alone.
  if (!(mhz > 0) || mhz > 1e9) return;
  Settings& s = app.settings;
  s.hdzero = hdzero;
  if (const auto c = channel_at(mhz, s.band)) {
    s.channel_mhz = c->mhz;
    if (hdzero) {
      // HDZero has only the low list and the upper one.
      if ((s.band == 'L') != (c->band == 'L')) s.band = c->band == 'L' ? 'L' : 'R';
    } else if (c->band != s.band) {
      bool in_current = false;
      for (Channel const& other : analog_channels(s.band)) in_current = in_current || other.mhz == c->mhz;
      if (!in_current) s.band = c->band;
    }
  } else {
    s.channel_mhz = int(std::lround(mhz));
  }
  s.save();
}

void spectrum_tab_rule(App& app, double now, TextSource const& source) {
  if (running(app) && app.tab == 1 && now - app.spectrum_at > kSpectrumPeriod) {
    const PlotRange r = plot_range(app.settings.band);
    parse_into(app.spectrum,
               source ? source : [&app, r] { return app.radio->spectrum_json(r.lo * 1e6, r.hi * 1e6); });
    app.spectrum_at = now;
  }
  if (app.tab != app.last_tab) {
    if (running(app)) {
      if (app.tab == 1) {
        start_sweep(app);
      } else if (app.last_tab == 1) {
        if (app.settings.channel_mhz > 0) {
          watch_current(app, true);
        } else {
          app.radio->idle();
        }
      }
    }
    // Also while the adapter is away: the resume rule covers a change made
    // then, so it must not be acted on later.
    app.last_tab = app.tab;
  }
}

void store_frame(Picture& pic, zk::Frame const& f, double now) {
  std::lock_guard lock(pic.mutex);
  const int width = std::max(f.width, 0);
  const int height = std::max(f.height, 0);
  if (width != pic.width || height != pic.height) {
    pic.width = width;
    pic.height = height;
    pic.rgba.assign(size_t(width) * size_t(height) * 4, 0);
  }
  const int from = std::clamp(f.row_from, 0, height);
  const int to = std::clamp(f.row_to, 0, height);
  if (from < to && f.rgba != nullptr) {
    const size_t row_bytes = size_t(width) * 4;
    std::memcpy(pic.rgba.data() + size_t(from) * row_bytes, f.rgba + size_t(from) * size_t(width),
                size_t(to - from) * row_bytes);
  }
  ++pic.updates;
  pic.time = now;
}

void frame_sink(zk::Frame const& f) { store_frame(g_pic, f, steady_seconds()); }

void upload_picture(Picture& pic, UploadState& state, TextureTarget& target) {
  std::lock_guard lock(pic.mutex);
  // The byte count is checked too, so a picture whose bytes were emptied
  // without its size is never read past its end.
  const bool whole = pic.rgba.size() >= size_t(pic.width) * size_t(pic.height) * 4;
  if (pic.updates != state.seen && pic.width > 0 && pic.height > 0 && whole) {
    if (pic.width == state.width && pic.height == state.height) {
      target.replace(pic.width, pic.height, pic.rgba.data());
    } else {
      target.define(pic.width, pic.height, pic.rgba.data());
      state.width = pic.width;
      state.height = pic.height;
    }
  }
  if (pic.width <= 0) {
    state.width = 0;
    state.height = 0;
  }
  state.seen = pic.updates;
}

void loop_rules(App& app, double now, UploadState& upload, TextureTarget& target) {
  if (app.opened.exchange(false)) resume_after_open(app);
  poll_status(app, now);
  spectrum_tab_rule(app, now);
  upload_picture(g_pic, upload, target);
}

void draw_window(App& app, PictureTexture const& texture, double now) {
  handle_keys(app);
  // After the keys, which may hide or show the panel.
  const float panel_w = panel_width(app, ImGui::GetIO().DisplaySize.x);
  draw_big_view(app, panel_w, texture, now);
  draw_panel(app, panel_w);
}

}  // namespace tovarin
