# The receiver core's services: the logger with its sink and its flood cap,
# the clock seam, the thread helpers with their platform call, the queues and
# pools, the bank word conversion and the processor check of the kernels. Everything of ours that logs or moves
# samples between threads stands on it, so the top file adds it to every
# tree, whatever ZK_ONLY lists; it links nothing of the project.
set(zk_core_dir ${CMAKE_CURRENT_LIST_DIR})
zk_library(zk_core
  SOURCES
    ${zk_core_dir}/bank_word.h
    ${zk_core_dir}/isa.cpp
    ${zk_core_dir}/isa.h
    ${zk_core_dir}/log.cpp
    ${zk_core_dir}/log.h
    ${zk_core_dir}/log_cap.cpp
    ${zk_core_dir}/log_cap.h
    ${zk_core_dir}/platform.cpp
    ${zk_core_dir}/platform.h
    ${zk_core_dir}/platform_testing.h
    ${zk_core_dir}/queue.h
    ${zk_core_dir}/threads.cpp
    ${zk_core_dir}/threads.h
)
