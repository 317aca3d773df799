# One INTERFACE target that carries the language standard, warnings, sanitizers and include root.
add_library(kv_flags INTERFACE)
target_compile_features(kv_flags INTERFACE cxx_std_20)
target_include_directories(kv_flags INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(kv_flags INTERFACE -Wall -Wextra -Wformat=2 -Wno-unused-parameter)
target_compile_definitions(kv_flags INTERFACE _GNU_SOURCE)

find_package(Threads REQUIRED)
target_link_libraries(kv_flags INTERFACE Threads::Threads)

if(KV_FUZZ)
  # Every library of a fuzz build carries the coverage instrumentation and the sanitizers.
  target_compile_options(kv_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(kv_flags INTERFACE -fsanitize=address,undefined)
elseif(KV_SANITIZE)
  target_compile_options(kv_flags INTERFACE -fsanitize=${KV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kv_flags INTERFACE -fsanitize=${KV_SANITIZE})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# kv_add_subdirectories(dir ...): adds each dir that has a CMakeLists.txt.
function(kv_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# kv_add_child_directories(): adds every immediate subfolder that has a CMakeLists.txt, in name order.
function(kv_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kv_library(NAME SOURCES ... [LIBS ...]): one static library of a subsystem.
function(kv_library name)
  cmake_parse_arguments(KV "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${KV_SOURCES})
  target_link_libraries(${name} PUBLIC kv_flags ${KV_LIBS})
endfunction()

# kv_fuzzer(NAME SOURCES ... [LIBS ...]): a libFuzzer target (clang, KV_FUZZ=ON only), seeded from
# fuzz/corpus/NAME. All of them hang off the target kv_fuzzers.
if(KV_FUZZ AND NOT TARGET kv_fuzzers)
  add_custom_target(kv_fuzzers)
endif()
function(kv_fuzzer name)
  if(NOT KV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(KV "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KV_SOURCES})
  target_link_libraries(${name} PRIVATE kv_flags ${KV_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kv_fuzzers ${name})
endfunction()
