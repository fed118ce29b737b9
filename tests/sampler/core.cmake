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
    ${CMAKE_CURRENT_LIST_DIR}/stream_live_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assembler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assembler_drive.cpp
  LIBS wsdr sim_usb)

zk_add_test(sampler_stream_long_test PREFIX sampler LONG
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_long_test.cpp
  LIBS wsdr sim_usb)

# The bank assemblies use no USB, but the streams beside them in the same
# objects call libusb: the fake bus answers those links.
zk_add_fuzz(fuzz_sampler_assembler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_assembler.cpp ${CMAKE_CURRENT_LIST_DIR}/assembler_drive.cpp
  LIBS wsdr sim_usb)
zk_add_fuzz(fuzz_sampler_assembler8822c
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_assembler8822c.cpp
  LIBS wsdr sim_usb)

# The Receiver on adopted emulated adapters, its worker on the manual clock.
zk_add_test(sampler_receiver_test PREFIX sampler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_test.cpp
  LIBS wsdr wsdr_usb3 quarnell jaguar2 jaguar3 sim_usb)

# The session with the real driver core on the fake bus.
zk_add_test(sampler_session_test PREFIX sampler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS wsdr wsdr_usb3 quarnell jaguar2 jaguar3 sim_usb)

# The whole road below the controller through the real session and driver.
# About half a minute of air in all; a hang fails by the time-out.
zk_add_test(sampler_chain_test PREFIX sampler LONG TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chain_test.cpp
  LIBS wsdr wsdr_usb3 quarnell jaguar2 jaguar3 sim_usb)

# The RTL8822C stream on an adopted emulated RTL8822C fed scripted packets.
zk_add_test(sampler_stream8822c_test PREFIX sampler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream8822c_test.cpp
  LIBS wsdr wsdr_usb3 quarnell jaguar2 jaguar3 sim_usb)
