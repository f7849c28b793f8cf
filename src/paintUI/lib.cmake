lumora_folder_library(lumora_paintUI ${CMAKE_CURRENT_SOURCE_DIR}/paintUI)
# The paint window: it runs alone in the paint process, so it needs only the paint commands.
target_link_libraries(lumora_paintUI PUBLIC lumora_utilities lumora_platform Qt5::Widgets)
