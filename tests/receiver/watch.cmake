# The analog watch path and the frame gate.
zk_add_test(watch_gate_test PREFIX receiver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/watch_gate_test.cpp
  LIBS
    zk_receiver
)

# The controller's analog watch on the simulated receiver and the synthetic
# air: about a second of stream per test, paced at real time, so it runs with
# the long programs (plain pass, fewer at once) where a loaded machine cannot
# starve the stream.
zk_add_test(watch_radio_test PREFIX receiver LONG
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/controller_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/analog/line_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/analog/decoder_air.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watch_radio_test.cpp
  LIBS
    zk_receiver
    zk_analog
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)
