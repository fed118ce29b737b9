# The main loop's rules, the script and the look, headless.
zk_add_test(app_ui_loop_test PREFIX app
  SOURCES ui_loop_test.cpp ui_script_test.cpp ui_look_test.cpp
  LIBS tovarin_ui tovarin_app_state tovarin_app zk_receiver sim_receiver wsdr_usb3 sim_usb)

# The window tests and their stand-in picture program.
add_subdirectory(window)

# libFuzzer targets (scripts/fuzz.sh): the script's parser and runner, and
# any bytes as the status and spectrum texts in a frame of every tab.
zk_add_fuzz(fuzz_app_script SOURCES fuzz_script.cpp LIBS tovarin_ui tovarin_app_state tovarin_app zk_receiver
            sim_receiver wsdr_usb3 sim_usb)
zk_add_fuzz(fuzz_app_ui_texts SOURCES fuzz_ui_texts.cpp LIBS tovarin_ui tovarin_app_state tovarin_app zk_receiver
            sim_receiver wsdr_usb3 sim_usb)
