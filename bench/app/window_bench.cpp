// The picture's texture upload on the display at hand (Xvfb with llvmpipe
// on a developer machine), against the 16.7 ms display frame: a sub-image
// update of the whole texture, as the loop makes for every new picture of
// an unchanged size. Without a display the cases are skipped.

#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// One hidden window with its context for the whole run; null without a
// display.
GLFWwindow* context() {
  static GLFWwindow* window = [] () -> GLFWwindow* {
    if (!glfwInit()) return nullptr;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* w = glfwCreateWindow(64, 64, "bench", nullptr, nullptr);
    if (w != nullptr) glfwMakeContextCurrent(w);
    return w;
  }();
  return window;
}

void BM_TextureUpload(benchmark::State& state) {
  if (context() == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  const int width = int(state.range(0));
  const int height = int(state.range(1));
  const std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4, 0x80);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  for (auto _ : state) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // The upload counts once the driver has taken the bytes.
    glFinish();
  }
  glDeleteTextures(1, &texture);
  // How many times over an upload fits in the 16.7 ms display frame.
  state.counters["x_frame"] = benchmark::Counter(double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextureUpload)->Args({720, 576})->Args({1920, 1080})->UseRealTime();

}  // namespace
