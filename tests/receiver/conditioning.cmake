# Sample conditioning stages and the recorder.
zk_add_test(conditioning_dc_test PREFIX receiver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_dc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_blind_spot_test.cpp
  LIBS
    zk_receiver
)

zk_add_test(conditioning_combiner_test PREFIX receiver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_combiner_test.cpp
  LIBS
    zk_receiver
    sim_air
)

zk_add_test(conditioning_recording_test PREFIX receiver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_recording_test.cpp
  LIBS
    zk_receiver
    sim_air
)

# Seconds of FM carrier from the synthetic air.
zk_add_test(conditioning_dc_air_test PREFIX receiver LONG
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_dc_air_test.cpp
  LIBS
    zk_receiver
    sim_air
)

zk_add_fuzz(fuzz_conditioning
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_fuzz.cpp
  LIBS
    zk_receiver
    nlohmann_json::nlohmann_json
)

# The controller's conditioning operations, on a controller never opened.
zk_add_test(conditioning_radio_test PREFIX receiver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_radio_test.cpp
  LIBS
    zk_receiver
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)
