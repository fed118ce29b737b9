# The project's stand-in firmware, PHY tables and chip-side images.
#
# The chip maker's data is not in the tree. The generator sim_standin_gen
# (built here with the host compiler, never part of a shipped program)
# writes seeded stand-ins into the build tree of each consumer, which
# compiles them as its own sources (no library of their own):
#
#   include(${PROJECT_SOURCE_DIR}/sim/standin/standin.cmake)
#   zk_standin_sources(<variable> <group>)
#   target_sources(<target> PRIVATE ${<variable>})
#
# Groups: jaguar2 (driver/jaguar2: firmware, PHY tables, TX-power limits),
# jaguar3 (driver/jaguar3: RTL8822C / RTL8822E firmware, PHY tables,
# power-by-rate table, IQ calibration program), wsdr (sampler: chip-side images, the 8822C entry stub, stored digests) and
# sim_chip (sim/standin/digests.h: what the emulated chips recognise at CPU
# enable). The seed is fixed: every tree holds the same bytes.
include_guard(GLOBAL)

add_executable(sim_standin_gen
  ${PROJECT_SOURCE_DIR}/sim/standin/main.cpp
  ${PROJECT_SOURCE_DIR}/sim/standin/emit.cpp
  ${PROJECT_SOURCE_DIR}/sim/standin/firmware.cpp
  ${PROJECT_SOURCE_DIR}/sim/standin/phy_tables.cpp
  ${PROJECT_SOURCE_DIR}/sim/standin/jaguar3_tables.cpp
  ${PROJECT_SOURCE_DIR}/sim/standin/limits.cpp)
target_include_directories(sim_standin_gen PRIVATE ${PROJECT_SOURCE_DIR})

function(zk_standin_sources out_var group)
  if(group STREQUAL "jaguar2")
    set(names
      array_mp_8822b_fw_nic.cpp
      array_mp_8822b_mac_reg.cpp
      array_mp_8822b_phy_reg.cpp
      array_mp_8822b_agc_tab.cpp
      array_mp_8822b_radioa.cpp
      array_mp_8822b_radiob.cpp
      mp_8822b_txpwr_lmt_type3_ww.cpp)
  elseif(group STREQUAL "jaguar3")
    set(names
      array_mp_8822c_fw_nic.cpp
      array_mp_8822e_fw_nic.cpp
      array_mp_8822c_phy_reg.cpp
      array_mp_8822c_agc_tab.cpp
      array_mp_8822c_radioa.cpp
      array_mp_8822c_radiob.cpp
      array_mp_8822c_cal_init.cpp
      array_mp_8822e_phy_reg.cpp
      array_mp_8822e_agc_tab.cpp
      array_mp_8822e_radioa.cpp
      array_mp_8822e_radiob.cpp
      array_mp_8822e_cal_init.cpp
      array_mp_8822e_phy_reg_pg.cpp
      array_mp_8822c_iqk_nctl.cpp)
  elseif(group STREQUAL "wsdr")
    set(names
      stream8822b_bin.cpp
      stream8822c_bin.cpp
      stub8822c.cpp
      prologue8822b_digest.cpp)
  elseif(group STREQUAL "sim_chip")
    set(names standin_digests.cpp)
  else()
    message(FATAL_ERROR "zk_standin_sources: unknown group '${group}' (jaguar2, jaguar3, wsdr, sim_chip)")
  endif()
  # The seed lives here, not in a variable: the include guard leaves the
  # callers in other folders without this file's variables.
  set(seed 0x546F766172696E31)  # "Tovarin1"
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/standin_${group})
  list(TRANSFORM names PREPEND ${dir}/ OUTPUT_VARIABLE files)
  add_custom_command(
    OUTPUT ${files}
    COMMAND sim_standin_gen --seed ${seed} --group ${group} --out ${dir}
    DEPENDS sim_standin_gen
    COMMENT "Writing the project's stand-in data (${group})"
    VERBATIM)
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()
