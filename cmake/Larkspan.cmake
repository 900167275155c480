# Helpers shared by every module and test folder.

function(lk_common_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# lk_module(NAME <name> [DEPS <targets>...])
# A static library of every .cpp in the calling folder (not its subfolders).
function(lk_module)
  cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(lk_${M_NAME} STATIC ${sources})
  lk_common_options(lk_${M_NAME})
  target_link_libraries(lk_${M_NAME} PUBLIC lk_third_party ${M_DEPS})
  target_precompile_headers(lk_${M_NAME} REUSE_FROM lk_pch)
endfunction()

# lk_test(NAME <name> [LABELS <labels>...] [DEPS <targets>...])
# One GoogleTest program of every .cpp in the calling folder.
function(lk_test)
  cmake_parse_arguments(T "" "NAME" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Every test program stops the shared runtime when its tests end (see the file).
  add_executable(test_${T_NAME} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/every_test/runtime_environment.cpp)
  lk_common_options(test_${T_NAME})
  target_link_libraries(test_${T_NAME} PRIVATE lk_test_support ${T_DEPS} lk_runtime GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(test_${T_NAME} PRIVATE -UNDEBUG)
  target_precompile_headers(test_${T_NAME} REUSE_FROM lk_test_pch)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  include(GoogleTest)
  gtest_discover_tests(test_${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
    TEST_PREFIX "${T_NAME}.")
endfunction()
