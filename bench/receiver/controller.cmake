# The controller's per-bank work on the simulated receiver.
zk_add_bench(bench_controller
  SOURCES
    controller_bench.cpp
  LIBS
    zk_receiver
    sim_receiver
    quarnell
)
