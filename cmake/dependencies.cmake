# Libraries from the distribution. Each area links only what it uses.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
if(KELM_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KELM_BENCH)
  find_package(benchmark REQUIRED)
endif()
# Asio/Beast for the HTTP server and runtime, Boost.URL for URL syntax.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
# IANA time zones for schedules (date::date-tz reads the system tzdata).
find_package(date REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# XML documents (SOAP answers, XML files, WSDL) are read with pugixml.
find_package(pugixml REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
