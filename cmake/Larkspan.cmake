# Helpers shared by every module and test folder.

function(lk_common_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # g++ 12 gives a coroutine's frame the linkage of a class in a header once its .cpp is
  # compiled inside a unity batch, and then warns that the frame holds a lambda or a
  # file-local type: a false positive (the frame is the compiler's own and never shared
  # between translation units), so -Wsubobject-linkage is off.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# Test code: assertions on in every build type, and in an optimised build no
# optimisation of the tests' own code (the code under test is the libraries',
# built as the program builds them; the tests' own code compiles about a fifth
# faster at -O0 than at -O1, and a third faster at -O1 than at -O3).
function(lk_test_code_options target)
  target_compile_options(${target} PRIVATE -UNDEBUG $<$<CONFIG:Release>:-O0>)
endfunction()

# Sources of one folder compile in batches (one translation unit per batch):
# the headers and templates they share are parsed and instantiated once per
# batch instead of once per file. LK_UNITY_BATCH=1 compiles file by file.
# Up to 24 files a batch, which makes every folder of the tree one batch: most of
# a batch's time is the Asio, Beast and coroutine code its files share, so two
# batches of six cost 15 to 40% more compiler time than one of twelve, and two of
# twelve 13 to 18% more than one of 24 (the largest batch needs about 2.3 GB).
set(LK_UNITY_BATCH 24 CACHE STRING "Source files per translation unit (1: no batching)")
function(lk_unity target)
  if(LK_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${LK_UNITY_BATCH})
  endif()
endfunction()

# Files named in ALONE keep a translation unit of their own (their file-local
# names would clash with another file's in one batch).
function(lk_compile_alone)
  foreach(file IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Optimisation of the modules in a Release build: -O2, the proxy's data path included
# (-O3 added a tenth to its compile time and nothing the load bench can tell apart; the
# build type's -O3 stays for Asio's and Beast's own compiled code in cmake/asio_beast.cpp).
# The features whose code runs only for a user's command, a background task or start-up,
# never inside a proxied request (the application's entry, bridge and command modules,
# accounts, the capability scan, the doctor, remote control, sessions, sharing, the skills
# sync and scan, voice, the team workspace, ...), compile at -O1: a quarter less compile
# time than -O2, for code that waits on files, children and the network. A feature that a
# proxied request reaches through a hook (Quorvel, mission control, memory, image
# generation, ...) keeps -O2.
set(LK_COMMAND_PATH_FOLDERS accounts app auto_delegation capability_scan compat doctor login_vault
    remote sessions sharing skills voice workspace)
function(lk_optimisation_level target)
  list(JOIN LK_COMMAND_PATH_FOLDERS "|" command_path)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/src/(${command_path})(/|$)")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O2>)
  endif()
endfunction()

# lk_module(NAME <name> [DEPS <targets>...] [ALONE <files>...])
# A static library of every .cpp in the calling folder (not its subfolders).
function(lk_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;ALONE" ${ARGN})
  lk_compile_alone(${M_ALONE})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(lk_${M_NAME} STATIC ${sources})
  lk_common_options(lk_${M_NAME})
  lk_optimisation_level(lk_${M_NAME})
  target_link_libraries(lk_${M_NAME} PUBLIC lk_third_party ${M_DEPS})
  target_precompile_headers(lk_${M_NAME} REUSE_FROM lk_pch)
  lk_unity(lk_${M_NAME})
endfunction()

# lk_test(NAME <name> [LABELS <labels>...] [DEPS <targets>...] [ALONE <files>...] [TIMEOUT <s>])
# One GoogleTest program of every .cpp in the calling folder. SERIAL: its cases run while no
# other test runs (they measure the whole machine's resources, e.g. open descriptors).
# TIMEOUT: each case's limit in seconds (300 unless given), for programs whose cases do
# minutes of work on a loaded machine.
function(lk_test)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "DEPS;LABELS;ALONE" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  lk_compile_alone(${T_ALONE})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Every test program stops the shared runtime when its tests end and keeps the caller's home
  # folders away from its cases (lk_every_test, tests/support/every_test).
  add_executable(test_${T_NAME} ${sources} $<TARGET_OBJECTS:lk_every_test>)
  lk_common_options(test_${T_NAME})
  target_link_libraries(test_${T_NAME} PRIVATE lk_test_support ${T_DEPS} lk_runtime GTest::gtest GTest::gtest_main GTest::gmock)
  lk_test_code_options(test_${T_NAME})
  target_precompile_headers(test_${T_NAME} REUSE_FROM lk_test_pch)
  lk_unity(test_${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  include(GoogleTest)
  # Listing the tests runs the program: give it room on a loaded machine or under a sanitizer.
  gtest_discover_tests(test_${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial}
    TEST_PREFIX "${T_NAME}.")
endfunction()
