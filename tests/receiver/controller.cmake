# The receiver controller: the policies on their own, and the controller on
# the simulated receiver.
zk_add_test(controller_policy_test PREFIX receiver
  SOURCES
    controller_gain_test.cpp
    controller_fallback_test.cpp
  LIBS
    zk_receiver
    sim_receiver
    quarnell
)

zk_add_test(controller_test PREFIX receiver
  SOURCES
    controller_support.cpp
    controller_open_test.cpp
    controller_dsp_test.cpp
    controller_status_test.cpp
    controller_watch_gain_test.cpp
    controller_stream_test.cpp
  LIBS
    zk_receiver
    sim_receiver
    quarnell
    nlohmann_json::nlohmann_json
)


zk_add_fuzz(fuzz_controller_texts
  SOURCES
    controller_fuzz_texts.cpp
  LIBS
    zk_receiver
    sim_receiver
    nlohmann_json::nlohmann_json
)
