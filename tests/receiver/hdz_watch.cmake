# The controller's HDZero watch on the simulated receiver and the synthetic
# air's HDZero test transmitter, paced bank by bank.
zk_add_test(hdz_watch_radio_test PREFIX receiver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/controller_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hdz_watch_radio_test.cpp
  LIBS
    zk_receiver
    hdz
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)
