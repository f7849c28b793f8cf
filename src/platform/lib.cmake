find_package(SQLite3 REQUIRED)
find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
# Two libraries from this folder. lumora_platform is what the ball and the core start with (files,
# settings, logging, the clock, FSRS, child processes, the desktop); lumora_platform_net holds the
# network and storage engines only the agent and the windows use (HTTP, model wire formats, MCP,
# WebDriver, the memory engine and vector store over SQLite), so none of their libraries is loaded
# before the first paint.
set(_net_dirs http chat mcp memengine vectorstore webdriver)
file(GLOB_RECURSE _platform_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.h)
set(_core_srcs "")
set(_net_srcs "")
foreach(_f ${_platform_srcs})
  file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR}/platform ${_f})
  string(REGEX MATCH "^[^/]+" _top ${_rel})
  if(_top IN_LIST _net_dirs OR _rel MATCHES "^sqlite_db\\.")
    list(APPEND _net_srcs ${_f})
  else()
    list(APPEND _core_srcs ${_f})
  endif()
endforeach()

add_library(lumora_platform STATIC ${_core_srcs})
target_include_directories(lumora_platform PUBLIC ${CMAKE_SOURCE_DIR}/src PRIVATE ${SODIUM_INCLUDE_DIRS})
# libsodium is opened at run time (secret.cpp); only its header is needed to build.
target_link_libraries(lumora_platform PUBLIC Qt5::Core Qt5::Gui nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE ${CMAKE_DL_LIBS})
list(APPEND LUMORA_LIBS lumora_platform)
# X11 desktop facts (compositor, other programs' windows) through xcb, when its header is there;
# the library itself is opened at run time (desktop/x11.cpp).
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(XCB_FOUND)
  target_include_directories(lumora_platform PRIVATE ${XCB_INCLUDE_DIRS})
  target_compile_definitions(lumora_platform PRIVATE LUMORA_HAVE_XCB)
endif()

add_library(lumora_platform_net STATIC ${_net_srcs})
target_include_directories(lumora_platform_net PUBLIC ${CMAKE_SOURCE_DIR}/src PRIVATE ${HNSWLIB_INCLUDE_DIR})
target_link_libraries(lumora_platform_net PUBLIC lumora_platform CURL::libcurl SQLite::SQLite3)
list(APPEND LUMORA_LIBS lumora_platform_net)
