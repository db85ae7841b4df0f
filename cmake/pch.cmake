# Precompiled headers. The standard library, nlohmann/json and fmt made up
# most of every unit's preprocessed lines, and GoogleTest most of a test's:
# they are parsed once per build now, into three shared headers (GCC wants
# the -fPIC of libraries and the -fPIE of programs to match). Only outside
# headers go in, so an edit of ours never rebuilds them.
# A shared header is used only where the same macros are defined: the
# threads flag and fmt's shared-library mark apply to every unit.
add_compile_options(-pthread)
add_compile_definitions(FMT_SHARED)

set(PARLAVO_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream>
  <functional> <future> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <thread> <unordered_map> <unordered_set>
  <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

add_library(parlavo_pch_lib STATIC cmake/pch/empty.cpp)
target_link_libraries(parlavo_pch_lib PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(parlavo_pch_lib PRIVATE ${PARLAVO_PCH_COMMON})

add_executable(parlavo_pch_exe EXCLUDE_FROM_ALL cmake/pch/main.cpp)
target_link_libraries(parlavo_pch_exe PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(parlavo_pch_exe PRIVATE ${PARLAVO_PCH_COMMON})

if(PARLAVO_BUILD_TESTS)
  add_executable(parlavo_pch_test EXCLUDE_FROM_ALL cmake/pch/main.cpp)
  target_link_libraries(parlavo_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(parlavo_pch_test PRIVATE ${PARLAVO_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(parlavo_pch_test PRIVATE ${PARLAVO_TEST_COMPILE_OPTIONS})
endif()

function(parlavo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    parlavo_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every C++ target of ours reuses the header that fits it.
function(parlavo_use_pch)
  parlavo_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^parlavo_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      target_precompile_headers(${t} REUSE_FROM parlavo_pch_lib)
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
    elseif(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(TARGET parlavo_pch_test AND "GTest::gtest" IN_LIST libs)
        target_precompile_headers(${t} REUSE_FROM parlavo_pch_test)
      else()
        target_precompile_headers(${t} REUSE_FROM parlavo_pch_exe)
      endif()
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
    endif()
  endforeach()
endfunction()
