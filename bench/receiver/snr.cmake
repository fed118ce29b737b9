zk_add_bench(bench_watch_snr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/snr_bench.cpp
  LIBS
    zk_receiver
    sim_receiver
)
