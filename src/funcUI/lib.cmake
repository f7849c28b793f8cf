lumora_folder_library(lumora_funcUI ${CMAKE_CURRENT_SOURCE_DIR}/funcUI)
target_link_libraries(lumora_funcUI PUBLIC lumora_storage Qt5::Widgets)
list(APPEND LUMORA_LIBS lumora_funcUI)
