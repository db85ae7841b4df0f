# PARLAVO_SANITIZE=address,undefined (or thread): every object of the tree and
# every program built with those sanitizers, so a test that reaches freed
# memory or a race fails instead of passing by luck. The first report ends
# the program; the outside libraries (llama.cpp, ONNX Runtime, Debian's) stay
# uninstrumented.
add_compile_options(-fsanitize=${PARLAVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
add_link_options(-fsanitize=${PARLAVO_SANITIZE})
if(PARLAVO_SANITIZE STREQUAL "thread")
  include(cmake/tsan.cmake)
endif()
if(PARLAVO_SANITIZE MATCHES "address")
  # A view of a temporary read after its statement ended is the fault this
  # tree is most prone to: both compilers check it by default, named here so
  # that it stays checked.
  add_compile_options(-fsanitize-address-use-after-scope)
endif()

# A test program's own code (fixtures, assertions, GoogleTest) is most of
# what the tree compiles and little of what it runs: it goes without
# optimisation, while the code under test keeps the tree's -O1. The test
# programs' precompiled header is built the same way (pch.cmake).
set(PARLAVO_TEST_COMPILE_OPTIONS -O0)
