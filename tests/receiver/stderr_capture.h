/*
 * Points descriptor 2 at an unnamed temporary file from construction until text() or destruction,
 * whichever comes first, then puts the saved descriptor back.
 */
#pragma once
// Captures what the code under test writes to descriptor 2.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zk::test {

class StderrCapture {
 public:
  StderrCapture() {
    file_ = std::tmpfile();
    if (!file_) throw std::runtime_error("tmpfile failed");
    // Text buffered before the capture goes out to the old stderr here instead of landing in the
    // file.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  StderrCapture(StderrCapture const&) = delete;
  StderrCapture& operator=(StderrCapture const&) = delete;

  // Stops capturing and returns everything written meanwhile.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
    return out;
  }

 private:
  void restore() {
    // saved_ is -1 once restored, so the destructor's call after text() does nothing.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace zk::test
