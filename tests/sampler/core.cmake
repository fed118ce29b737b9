# The sampler's streaming core on the fake bus and the emulated chip, or on
# packets a test makes.
zk_add_test(sampler_core_test PREFIX sampler
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/reg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/c2h_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/la_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_chip_test.cpp
  LIBS wsdr sim_usb)
