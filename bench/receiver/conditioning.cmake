# Sample conditioning stages and the recorder.
zk_add_bench(bench_conditioning
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conditioning_bench.cpp
  LIBS
    zk_receiver
)
