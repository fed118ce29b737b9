# The analog watch path per bank on the dsp thread.
if(TARGET sim_air)
  zk_add_bench(bench_receiver_watch
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/watch_bench.cpp
    LIBS
      zk_receiver
      zk_analog
      sim_receiver
      sim_air
      nlohmann_json::nlohmann_json
  )
  # The watch's soak: half a minute or more at the adapter's pace, run by
  # hand. Not a bench_ program, so that scripts/bench.sh leaves it out.
  if(ZK_BENCH)
    add_executable(soak_analog_watch ${CMAKE_CURRENT_LIST_DIR}/watch_soak.cpp)
    target_include_directories(soak_analog_watch PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(soak_analog_watch PRIVATE zk_receiver zk_analog sim_receiver sim_air
                          nlohmann_json::nlohmann_json Threads::Threads)
  endif()
endif()
