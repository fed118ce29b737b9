# The analog watch path driven bank by bank: made-up banks straight into
# handle_watch, the decode thread's body paced by the test.
zk_add_test(watch_path_test PREFIX receiver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/controller_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/analog/line_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watch_path_test.cpp
  LIBS
    zk_receiver
    zk_analog
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)
