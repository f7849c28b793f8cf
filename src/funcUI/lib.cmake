lumora_folder_library(lumora_funcUI ${CMAKE_CURRENT_SOURCE_DIR}/funcUI)
target_link_libraries(lumora_funcUI PUBLIC lumora_storage Qt5::Widgets)
list(APPEND LUMORA_LIBS lumora_funcUI)
# The record editor's code tab is a QScintilla editor.
target_include_directories(lumora_funcUI PUBLIC ${QSCINTILLA_INCLUDE_DIR})
target_link_libraries(lumora_funcUI PUBLIC ${QSCINTILLA_LIBRARY})
target_link_libraries(lumora_funcUI PUBLIC lumora_layer4ai)
target_link_libraries(lumora_funcUI PUBLIC lumora_app)
