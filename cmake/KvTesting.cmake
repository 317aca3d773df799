find_package(GTest REQUIRED)
include(GoogleTest)

set(KV_TESTDATA_DIR "${KV_SHARED_DIR}/testdata")
set(KV_NETNS_RUN "${CMAKE_SOURCE_DIR}/scripts/netns-run")

# kv_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [NETNS]): a GoogleTest executable, each test case a
# CTest test. NETNS runs the binary (discovery included) in a network namespace of its own with only
# loopback, for tests that serve printers on port 161 or can reach the search.
function(kv_test name)
  cmake_parse_arguments(KV "NETNS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${KV_SOURCES})
  target_link_libraries(${name} PRIVATE kv_flags ${KV_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KV_TESTDATA_DIR="${KV_TESTDATA_DIR}"
    KV_SHARED_DIR="${KV_SHARED_DIR}"
    KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(KV_NETNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KV_NETNS_RUN})
  endif()
  # The discovery script cannot carry a list of labels, so a test has at most one (e.g. concurrency);
  # select by binary with -R instead.
  set(label_property "")
  if(KV_LABELS)
    list(GET KV_LABELS 0 first_label)
    set(label_property LABELS ${first_label})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ${label_property})
endfunction()
