find_package(SQLite3 REQUIRED)
find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
lumora_folder_library(lumora_platform ${CMAKE_CURRENT_SOURCE_DIR}/platform)
target_include_directories(lumora_platform PRIVATE ${HNSWLIB_INCLUDE_DIR} ${SODIUM_INCLUDE_DIRS})
# libsodium is opened at run time (secret.cpp); only its header is needed to build.
target_link_libraries(lumora_platform PRIVATE ${CMAKE_DL_LIBS})
target_link_libraries(lumora_platform PUBLIC Qt5::Core Qt5::Gui nlohmann_json::nlohmann_json
  CURL::libcurl Threads::Threads SQLite::SQLite3)
list(APPEND LUMORA_LIBS lumora_platform)
# X11 desktop facts (compositor, other programs' windows) through xcb, when it is there.
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(XCB_FOUND)
  target_link_libraries(lumora_platform PUBLIC PkgConfig::XCB)
  target_compile_definitions(lumora_platform PRIVATE LUMORA_HAVE_XCB)
endif()
