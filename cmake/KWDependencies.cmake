# Dependencies: Debian packages installed by scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(JSONPARSER REQUIRED IMPORTED_TARGET json-parser)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
# Optional: ISA-L is only a speed peer for the checksum benchmark.
pkg_check_modules(ISAL QUIET IMPORTED_TARGET libisal)

find_package(log4cxx REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(jsoncpp REQUIRED)
find_package(TBB REQUIRED)
find_package(ODBC REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# Header-only: the baseline of the chunk-value benchmark.
find_package(cereal REQUIRED)

# Protocol Buffers: only the message benchmark's peer (benchmarks are not built with
# the sanitizers).
if(NOT KW_SANITIZED_BUILD)
  find_package(Protobuf REQUIRED)
endif()
