# The video scan on the simulated receiver, with analog transmitters that
# the scan confirms by decoding: a whole scan of stream, run with the long
# programs.
zk_add_test(scan_driving_video_test PREFIX receiver LONG
  SOURCES
    controller_support.cpp
    scan_driving_video_test.cpp
  LIBS
    zk_receiver
    zk_scan
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)
