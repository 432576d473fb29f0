# Small helpers shared by the tree's CMakeLists files.

# lumarel_gtests(PREFIX <prefix> DIR <dir> [SKIP <stem>...] LIBS <lib>...)
# One GoogleTest executable per <dir>/*_test.cpp, named <prefix>_<stem>, its tests run by ctest
# under the label "cxx", with the shared test support (lumarel/testing/) at hand. SKIP leaves out the suites of a backend
# this build does not have.
function(lumarel_gtests)
  cmake_parse_arguments(A "" "PREFIX;DIR" "LIBS;SKIP" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    if(stem IN_LIST A_SKIP)
      continue()
    endif()
    set(exe ${A_PREFIX}_${stem}_test)
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${A_LIBS} lumarel_test_support GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      LUMAREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LUMAREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS cxx)
  endforeach()
endfunction()

# lumarel_pytests(PREFIX <prefix> DIR <dir> [DEPENDS <target>...])
# One ctest test per <dir>/test_*.py, run with python3 -m unittest. The tests find the build
# through LUMAREL_BUILD_DIR and the sources through LUMAREL_SOURCE_DIR.
function(lumarel_pytests)
  cmake_parse_arguments(A "" "PREFIX;DIR" "DEPENDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/test_*.py)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    add_test(NAME ${A_PREFIX}.${stem}
      COMMAND python3 -m unittest -v ${stem}
      WORKING_DIRECTORY ${A_DIR})
    set_tests_properties(${A_PREFIX}.${stem} PROPERTIES TIMEOUT 600
      ENVIRONMENT "LUMAREL_BUILD_DIR=${CMAKE_BINARY_DIR};LUMAREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
