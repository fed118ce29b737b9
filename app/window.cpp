/*
 * Runs the whole program on the UI thread: start-up, one window with an OpenGL 3.2 core context,
 * the loop, and an ordered shutdown. A second thread runs adapter_watch on the same App, which
 * must therefore live until that thread has been joined. In each pass the loop rules come first
 * and are given the picture texture to refill; the ImGui drawing then refers to that texture by
 * name, and the script sees the finished frame before the swap.
 */
#include "app/window.h"

#include "app/app.h"
#include "app/font.h"
#include "app/log_file.h"
#include "app/platform.h"
#include "app/ui_keys.h"
#include "app/ui_look.h"
#include "app/ui_loop.h"
#include "app/ui_script.h"
#include "receiver/log.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace tovarin {
namespace {

// The picture texture behind the loop's upload decision.
class GlTexture : public TextureTarget {
 public:
  // Needs a current OpenGL context. The linear minifying filter is required, not a matter of
  // taste: the default one expects mipmaps, and with level 0 alone the texture would be incomplete
  // and sample as black.
  GlTexture() {
    glGenTextures(1, &name_);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  void define(int width, int height, uint8_t const* rgba) override {
    glBindTexture(GL_TEXTURE_2D, name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  }
  // Writes into the storage define() allocated, so define() must have run with at least this size;
  // a larger picture is a GL error and leaves the old one in place.
  void replace(int width, int height, uint8_t const* rgba) override {
    glBindTexture(GL_TEXTURE_2D, name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  }
  ImTextureID id() const { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(name_)); }

 private:
  GLuint name_ = 0;
};

// The rows come bottom first, as OpenGL counts them. The pixels are those of the back buffer, so
// this must run between drawing and the swap.
Framebuffer read_back(GLFWwindow* window) {
  Framebuffer fb;
  glfwGetFramebufferSize(window, &fb.width, &fb.height);
  if (fb.width > 0 && fb.height > 0) {
    fb.rgb.resize(size_t(fb.width) * size_t(fb.height) * 3);
    // Rows are packed without padding to match the buffer's size. With the default alignment of 4,
    // a width of 801 would take 2404 bytes a row instead of 2403 and run past the end.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, fb.width, fb.height, GL_RGB, GL_UNSIGNED_BYTE, fb.rgb.data());
  } else {
    fb.width = std::max(fb.width, 0);
    fb.height = std::max(fb.height, 0);
  }
  return fb;
}

// The windowed position and size are kept in App on the way in and restored on the way out.
// Without a monitor or video mode it returns before the flag flips, so the flag still matches the
// window.
void toggle_fullscreen(App& app, GLFWwindow* window) {
  if (!app.fullscreen) {
    glfwGetWindowPos(window, &app.window_x, &app.window_y);
    glfwGetWindowSize(window, &app.window_w, &app.window_h);
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    GLFWvidmode const* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
    if (mode == nullptr) return;
    glfwSetWindowMonitor(window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
  } else {
    glfwSetWindowMonitor(window, nullptr, app.window_x, app.window_y, app.window_w, app.window_h, 0);
  }
  app.fullscreen = !app.fullscreen;
}

// Settings are saved before the wait, so leaving without the closer loses
// nothing. Returns only when the closer finished in time.
void close_adapter(App& app) {
  // Shared, so the flag outlives a closer that is left behind as much as a
  // UI thread that has already gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The join comes before close(), so the radio is not closed while adapter_watch is still
  // running. Detaching lets the UI thread give up on a join that never returns.
  std::thread([&app, done] {
    if (app.adapter_thread.joinable()) app.adapter_thread.join();
    app.radio->close();
    done->store(true);  // the last touch of app
  }).detach();
  // At most 40 waits of 50 ms, about two seconds.
  for (int i = 0; i < 40 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!done->load()) {
    zk::logf(zk::kWarning, "closing: the adapter did not let go; leaving anyway");
    // Returning instead would let run_program free app while the closer still uses it.
    platform::exit_now(0);
  }
}

}  // namespace

int run_program(ProgramHooks const& hooks) {
  auto app = std::make_unique<App>();
  app->settings.load();
  open_log();
  if (const std::string warning = app->settings.load_warning(); !warning.empty()) {
    zk::logf(zk::kWarning, "%s", warning.c_str());
  }
  read_script();
  app->radio = std::make_unique<zk::Radio>(frame_sink);
  load_font(app->font, app->font_w, app->font_h, app->radio->hdz_settings.painter);
  apply_settings(*app);

  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_COCOA_RETINA_FRAMEBUFFER, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(app->window_w, app->window_h, "Tovarin", nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return 1;
  }
  glfwSetWindowSizeLimits(window, 800, 520, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  // The swap waits for the display's refresh, which is what paces the loop.
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  apply_look();
  float scale_x = 1;
  float scale_y = 1;
  glfwGetWindowContentScale(window, &scale_x, &scale_y);
  load_ui_font(scale_x);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 150");
  set_fullscreen_toggle([window](App& a) { toggle_fullscreen(a, window); });

  GlTexture texture;
  // Started only after the early returns above, since destroying an App with a joinable thread
  // would terminate the process.
  app->adapter_thread = std::thread(adapter_watch, std::ref(*app));

  const double start = steady_seconds();
  UploadState upload;
  ScriptWindow script_window{[window] { glfwSetWindowShouldClose(window, GLFW_TRUE); },
                             [window] { return read_back(window); }};
  if (hooks.loop_started) hooks.loop_started(start);
  while (!glfwWindowShouldClose(window)) {
    glfwPollEvents();
    const double now = steady_seconds();
    loop_rules(*app, now, upload, texture);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_window(*app, PictureTexture{texture.id(), upload.width, upload.height}, now);
    ImGui::Render();
    int fb_w = 0;
    int fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    // A screenshot reads this frame before it is shown.
    run_script(*app, script_window, now, start);
    glfwSwapBuffers(window);
  }

  app->quit.store(true);
  app->settings.save();
  glfwHideWindow(window);
  close_adapter(*app);

  // The stored function holds the window pointer, so it is dropped before the window is destroyed.
  // The ImGui backends go next, while their ImGui and OpenGL contexts still exist.
  set_fullscreen_toggle(nullptr);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  zk::logf(zk::kInfo, "Tovarin closed");
  app.reset();
  return 0;
}

}  // namespace tovarin
