lumora_folder_library(lumora_platform ${CMAKE_CURRENT_SOURCE_DIR}/platform)
target_link_libraries(lumora_platform PUBLIC Qt5::Core Qt5::Gui nlohmann_json::nlohmann_json
  PkgConfig::SODIUM CURL::libcurl Threads::Threads)
list(APPEND LUMORA_LIBS lumora_platform)
