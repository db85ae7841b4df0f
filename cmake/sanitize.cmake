# PARLAVO_SANITIZE=address,undefined (or thread): every object of the tree and
# every program built with those sanitizers, so a test that reaches freed
# memory or a race fails instead of passing by luck.
add_compile_options(-fsanitize=${PARLAVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
add_link_options(-fsanitize=${PARLAVO_SANITIZE})
if(PARLAVO_SANITIZE STREQUAL "thread")
  include(cmake/tsan.cmake)
endif()
