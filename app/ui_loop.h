#pragma once
// The main loop's rules that need no window: what the UI thread does after
// an open, the status and spectrum polls with the adoption of a scan's
// result, sweeps when the Spectrum tab is entered or left, the frame sink
// that the controller feeds from its decode threads, and the choice between
// defining the picture texture anew and updating it in place.

#include "app/app.h"
#include "app/ui_common.h"
#include "receiver/analog/types.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tovarin {

// Steady-clock seconds; every timing decision of the loop uses this clock.
double steady_seconds();

// After the adapter-watch thread reported an open: the settings go to the
// rebuilt controller again, then a sweep (Spectrum tab), a watch of the saved
// channel, or a scan.
void resume_after_open(App& app);

// A controller text to parse; the default asks App::radio.
using TextSource = std::function<std::string()>;

// While the adapter runs: a fresh status every 0.25 s (a text that does not
// parse keeps the old value; the poll time advances either way) and, after
// each poll, the adoption of a scan's result. Otherwise the status is empty.
void poll_status(App& app, double now, TextSource const& source = {});

// Takes the channel a finished scan settled on as the saved one.
void adopt_scan_result(App& app);

// The spectrum poll every 0.2 s while the Spectrum tab is shown, and the
// sweep or watch that entering or leaving the tab asks for.
void spectrum_tab_rule(App& app, double now, TextSource const& source = {});

// Stores a frame (or a row range of one) into pic; now is the delivery time.
void store_frame(Picture& pic, zk::Frame const& f, double now);
// The controller's frame sink: store_frame into g_pic at the steady clock.
void frame_sink(zk::Frame const& f);

// The picture texture as the GPU side sees it.
class TextureTarget {
 public:
  virtual ~TextureTarget() = default;
  // New storage of this size from the bytes (RGBA, rows top first).
  virtual void define(int width, int height, uint8_t const* rgba) = 0;
  // Same size: replace every pixel.
  virtual void replace(int width, int height, uint8_t const* rgba) = 0;
};

// What the loop remembers between uploads.
struct UploadState {
  int width = 0;  // texture size as last uploaded; 0 x 0 while the picture is empty
  int height = 0;
  uint64_t seen = UINT64_MAX;  // Picture::updates at the last check; none yet
};

// Uploads the picture when the frame sink stored a new one.
void upload_picture(Picture& pic, UploadState& state, TextureTarget& target);

// Steps 2 to 5 of a loop pass: resume, status poll, tab rule, upload.
void loop_rules(App& app, double now, UploadState& upload, TextureTarget& target);

// Step 7: keys, big view and panel, inside a toolkit frame.
void draw_window(App& app, PictureTexture const& texture, double now);

}  // namespace tovarin
