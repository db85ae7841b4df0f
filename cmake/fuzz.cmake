# PARLAVO_FUZZ: every object instrumented for libFuzzer's coverage and built
# with AddressSanitizer and UndefinedBehaviorSanitizer (PARLAVO_SANITIZE
# defaults to both); the fuzz targets link libFuzzer, the test programs (when
# PARLAVO_BUILD_TESTS is on) link the same objects without it, so one tree
# serves the sanitized suite and the fuzzers.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PARLAVO_FUZZ needs clang: configure with CC=clang-16 CXX=clang++-16 (scripts/fuzz.sh does)")
endif()
if(NOT PARLAVO_SANITIZE)
  set(PARLAVO_SANITIZE "address,undefined" CACHE STRING "" FORCE)
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
