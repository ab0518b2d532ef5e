# The HTTP client against a local cpp-httplib server. Debian's cpp-httplib is
# a compiled library whose defines come from its .pc file.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/http_test.cpp)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  vt_test(http_test LABEL unit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_test.cpp
    LIBS vt_net PkgConfig::HTTPLIB)
endif()
