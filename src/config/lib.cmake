lumora_folder_library(lumora_config ${CMAKE_CURRENT_SOURCE_DIR}/config)
target_link_libraries(lumora_config PUBLIC lumora_platform)
list(APPEND LUMORA_LIBS lumora_config)
