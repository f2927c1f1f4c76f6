# Every dependency comes from Debian's packages (scripts/setup installs them).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

if(ORVI_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORVI_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Outbound HTTP(S) and the loopback HTTP server.
find_package(CURL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Desktop notices over the session bus.
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The tray icon and its menu: GTK 3 with AppIndicator (a StatusNotifierItem).
pkg_check_modules(AYATANA_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# The WebSocket client of the chat channels and the WebSocket fake of the
# tests: Boost.Beast over Boost.Asio, header-only, with OpenSSL for wss.
find_package(Boost 1.74 REQUIRED)
add_library(orvi_asio INTERFACE)
target_link_libraries(orvi_asio INTERFACE Boost::headers OpenSSL::SSL Threads::Threads)
# ThreadSanitizer does not model the fences Asio puts around its handlers, and
# GCC warns about each one; our warnings are errors.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  target_compile_options(orvi_asio INTERFACE -Wno-tsan)
endif()
# The Feishu/Lark long connection's frames (our own .proto, compiled by protoc).
find_package(Protobuf 3.21 REQUIRED)
# The WeChat login's QR code as a PNG picture.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

include(${CMAKE_CURRENT_LIST_DIR}/OrviStaticLibs.cmake)
