# The USB 2/3 switch over the fake bus.
zk_add_test(sampler_usb3_test PREFIX sampler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb3_switch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/usb2_switch_test.cpp
  LIBS wsdr_usb3 sim_usb)
