# devvm_add_test: register a CTest test whose command runs inside the MTD test
# VM (see README.md beside this file).
#
#   devvm_add_test(NAME name COMMAND cmd [args...]
#                  [NAND] [NOR] [NOR_SIZE mib] [NOR_ERASE kib] [NET] [BADBLOCKS list]
#                  [MEM size] [SMP n]
#                  [TIMEOUT seconds] [COST seconds] [WORKING_DIRECTORY dir]
#                  [ENV NAME=VALUE...] [RW dir...] [LABELS label...])
#
# The test gets the label "mtd" (plus LABELS) and reserves the VM's CPUs (PROCESSORS). The
# VM has one CPU unless SMP says otherwise and keeps about one host core busy, so on a machine
# with N cores `ctest -jN` runs N VMs side by side. One guest CPU is also the faster one
# under software emulation: flash_writer_mtd_test alone on two host cores took 58 s with
# -smp 1 and 70 s with -smp 2; two of them at once took 60 s each with -smp 1, while with
# -smp 2 it took 153 s in the VM group run two at a time (four guest CPUs on two host cores
# wait on each other's locks).
# COST (the test's run time in seconds on two cores, roughly) lets CTest start the long
# ones first on a fresh build tree.
# COMMAND may use generator expressions such as $<TARGET_FILE:tgt>.
# The VM has the build's architecture: amd64, or armhf (the emulated ARM board)
# in the cross build; DEVVM_ARCH holds it. The armhf kernel drives no NOR
# device, so a NOR test is not registered there (a message says so).
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(DEVVM_ARCH armhf CACHE INTERNAL "devvm architecture")
else()
  set(DEVVM_ARCH amd64 CACHE INTERNAL "devvm architecture")
endif()

set(DEVVM_COMMAND ${CMAKE_CURRENT_LIST_DIR}/devvm CACHE INTERNAL "devvm launcher")

function(devvm_add_test)
  cmake_parse_arguments(DV "NAND;NOR;NET" "NAME;BADBLOCKS;NOR_SIZE;NOR_ERASE;MEM;SMP;TIMEOUT;COST;WORKING_DIRECTORY"
    "COMMAND;ENV;RW;LABELS" ${ARGN})
  if(NOT DV_NAME OR NOT DV_COMMAND)
    message(FATAL_ERROR "devvm_add_test needs NAME and COMMAND")
  endif()
  set(opts --arch=${DEVVM_ARCH})
  if((DV_NOR_SIZE OR DV_NOR_ERASE) AND NOT DV_NOR)
    set(DV_NOR ON)
  endif()
  if(DV_NOR AND DEVVM_ARCH STREQUAL "armhf")
    message(STATUS "devvm: ${DV_NAME} needs NOR, which the armhf VM has not; not registered")
    return()
  endif()
  if(DV_NAND)
    list(APPEND opts --nand)
  endif()
  if(DV_BADBLOCKS)
    list(APPEND opts --badblocks=${DV_BADBLOCKS})
  endif()
  if(DV_NOR)
    list(APPEND opts --nor)
  endif()
  if(DV_NOR_SIZE)
    list(APPEND opts --nor-size=${DV_NOR_SIZE})
  endif()
  if(DV_NOR_ERASE)
    list(APPEND opts --nor-erase=${DV_NOR_ERASE})
  endif()
  if(DV_NET)
    list(APPEND opts --net)
  endif()
  if(DV_MEM)
    list(APPEND opts --mem=${DV_MEM})
  endif()
  set(smp 1)
  if(DV_SMP)
    set(smp ${DV_SMP})
  endif()
  list(APPEND opts --smp=${smp})
  set(timeout 300)
  if(DV_TIMEOUT)
    set(timeout ${DV_TIMEOUT})
  endif()
  list(APPEND opts --timeout=${timeout})
  foreach(e ${DV_ENV})
    list(APPEND opts --env=${e})
  endforeach()
  foreach(d ${DV_RW})
    list(APPEND opts --rw=${d})
  endforeach()
  if(NOT DV_WORKING_DIRECTORY)
    set(DV_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${DV_NAME}
    COMMAND ${DEVVM_COMMAND} ${opts} -- ${DV_COMMAND}
    WORKING_DIRECTORY ${DV_WORKING_DIRECTORY})
  math(EXPR ctest_timeout "${timeout} + 30")
  if(NOT DV_COST)
    set(DV_COST 0)
  endif()
  set_tests_properties(${DV_NAME} PROPERTIES
    LABELS "mtd;${DV_LABELS}"
    PROCESSORS ${smp}
    COST ${DV_COST}
    TIMEOUT ${ctest_timeout})
endfunction()
