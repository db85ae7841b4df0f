# PARLAVO_FUZZ: every object instrumented for libFuzzer's coverage and built
# with AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets
# are built (the unit tests stay with the normal build).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PARLAVO_FUZZ needs clang: configure with CC=clang-16 CXX=clang++-16 (scripts/fuzz.sh does)")
endif()
set(PARLAVO_BUILD_TESTS OFF CACHE BOOL "" FORCE)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only above this value, which clang 16
# implements but does not yet announce.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
