# Scan and sweep driving in the controller, on the simulated receiver and
# the synthetic air.
zk_add_test(scan_driving_scan_test PREFIX receiver
  SOURCES
    controller_support.cpp
    scan_driving_scan_test.cpp
  LIBS
    zk_receiver
    zk_scan
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)

zk_add_test(scan_driving_sweep_test PREFIX receiver
  SOURCES
    controller_support.cpp
    scan_driving_sweep_test.cpp
  LIBS
    zk_receiver
    zk_scan
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)

# Seconds of swept air: a long program.
zk_add_test(scan_driving_digital_test PREFIX receiver LONG
  SOURCES
    controller_support.cpp
    scan_driving_digital_test.cpp
  LIBS
    zk_receiver
    zk_scan
    sim_receiver
    sim_air
    nlohmann_json::nlohmann_json
)
