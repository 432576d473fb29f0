# Small helpers shared by the tree's CMakeLists files.

# lumarel_gtests(PREFIX <prefix> DIR <dir> [SKIP <stem>...] [GTK <stem>...|GTK_ALL] [SWAY <stem>...]
#                LIBS <lib>...)
# One GoogleTest executable per <dir>/*_test.cpp, named <prefix>_<stem>, its tests run by ctest,
# with the shared test support (lumarel/testing/) at hand. SKIP leaves out the suites of a backend
# this build does not have. The tests carry the label "cxx", or "gtk" for the programs that run
# the GTK loop (GTK, or all of them with GTK_ALL): the thread sanitizer cannot see into GLib's own
# locks, so its stage runs only the "cxx" ones. The programs that start a headless sway (SWAY)
# carry the label "sway" and run one at a time: sways started together can claim the same
# XWayland display. They are left out of the sanitizer's stage too: they start no thread of
# ours, and at that stage's start (eight sanitized programs at once) the compositor has lost a
# whole typed word.
function(lumarel_gtests)
  cmake_parse_arguments(A "GTK_ALL" "PREFIX;DIR" "LIBS;SKIP;GTK;SWAY" ${ARGN})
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
    set(label cxx)
    if(A_GTK_ALL OR stem IN_LIST A_GTK)
      set(label gtk)
    endif()
    set(serial)
    if(stem IN_LIST A_SWAY)
      set(label sway)
      set(serial RESOURCE_LOCK sway)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 LABELS ${label} ${serial})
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
