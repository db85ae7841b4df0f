# Libraries from Debian packages and from the dependency cache.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# llama.cpp and ggml: static CPU build installed into the cache.
find_package(ggml CONFIG REQUIRED PATHS "${PARLAVO_LLAMA_PREFIX}" NO_DEFAULT_PATH)
find_package(llama CONFIG REQUIRED PATHS "${PARLAVO_LLAMA_PREFIX}" NO_DEFAULT_PATH)

# ONNX Runtime: the shared library from its npm pack, headers of the same version.
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${PARLAVO_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${PARLAVO_ORT_ROOT}/include")
# The executable finds it where the cache keeps it.
set(CMAKE_BUILD_RPATH "${PARLAVO_ORT_ROOT}/lib")
