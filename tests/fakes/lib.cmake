# Loopback fakes shared by the tests and benchmarks, and the standalone fake model provider.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
add_library(lumora_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fake_provider.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_provider.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_tls_server.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_tls_server.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_smtp_server.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_smtp_server.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_weather_site.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_weather_site.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_json_site.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_json_site.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_eudic.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_eudic.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_webdriver.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_webdriver.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_bilibili.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_bilibili.h
  ${CMAKE_CURRENT_LIST_DIR}/fake_mcp_http_server.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_mcp_http_server.h)
target_include_directories(lumora_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(lumora_fakes PUBLIC PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json Threads::Threads)

add_executable(fake_provider ${CMAKE_CURRENT_LIST_DIR}/fake_provider_main.cpp)
target_link_libraries(fake_provider PRIVATE lumora_fakes)

# A small MCP server on standard input and output, for the MCP client's tests.
add_executable(fake_mcp_stdio ${CMAKE_CURRENT_LIST_DIR}/fake_mcp_stdio_main.cpp)
target_link_libraries(fake_mcp_stdio PRIVATE nlohmann_json::nlohmann_json)
