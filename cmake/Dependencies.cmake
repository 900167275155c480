# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
# XChaCha20-Poly1305 of the device connection codes' login payloads.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The request facts read without building a tree (proxy/core/request_facts.cpp includes it, alone).
find_package(simdjson REQUIRED)
# Unicode regular expressions of the skills scan rules (word boundaries, white space, case folding).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

add_library(lk_third_party INTERFACE)
target_link_libraries(lk_third_party INTERFACE
  Boost::boost Boost::json Boost::url
  fmt::fmt spdlog::spdlog
  OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
# re2's pkg-config flags carry -pthread; every target (and the precompiled
# header) compiles with it so the header stays usable everywhere.
target_compile_options(lk_third_party INTERFACE -pthread)
target_compile_definitions(lk_third_party INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ALLOW_DEPRECATED_HEADERS
  SPDLOG_FMT_EXTERNAL
  TOML_EXCEPTIONS=0
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)

# Asio and Beast compile their non-template code into one library (cmake/asio_beast.cpp)
# instead of into every unit that includes them: in header-only mode each unit parsed,
# optimised and emitted its own copy of the scheduler, the reactor, the HTTP parser and the
# rest. The library compiles with the same definitions and options as every other unit.
add_library(lk_asio_beast STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_beast.cpp)
target_compile_definitions(lk_asio_beast PRIVATE $<TARGET_PROPERTY:lk_third_party,INTERFACE_COMPILE_DEFINITIONS>)
target_compile_options(lk_asio_beast PRIVATE -pthread)
target_link_libraries(lk_asio_beast PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_link_libraries(lk_third_party INTERFACE lk_asio_beast)

# QR codes of the remote-control pairing link (linked by lk_remote only).
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

# The desktop session bus (sd-bus) and the Secret Service (libsecret), linked by lk_platform only.
pkg_check_modules(SDBUS REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
