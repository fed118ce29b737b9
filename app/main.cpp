// The program's entry point: the USB 3 switch helper, or the application.

#include "app/adapter.h"
#include "app/window.h"

#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--usb3-switch") == 0) return tovarin::usb3_switch_helper(argc, argv);
  return tovarin::run_program();
}
