lumora_folder_library(lumora_funcUI ${CMAKE_CURRENT_SOURCE_DIR}/funcUI)
# The windows sit on the ball (its dialogs and placement); they reach the agent's side (the model
# clients, the service accounts) only through the agent runtime (src/api), never by linking it.
target_link_libraries(lumora_funcUI PUBLIC lumora_ui lumora_storage Qt5::Widgets)
list(APPEND LUMORA_LIBS lumora_funcUI)
# The chat bubbles split a streamed reply where md4c, the parser behind Qt's Markdown import,
# ends its top-level blocks. GLOBAL: the fuzz harness of that code links it from its own folder.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET GLOBAL md4c)
target_link_libraries(lumora_funcUI PUBLIC PkgConfig::MD4C)
# The record editor's code tab is a QScintilla editor.
target_include_directories(lumora_funcUI PUBLIC ${QSCINTILLA_INCLUDE_DIR})
target_link_libraries(lumora_funcUI PUBLIC ${QSCINTILLA_LIBRARY})
target_link_libraries(lumora_funcUI PUBLIC lumora_app)
# The 3D plotter's SVG export needs Qt Svg.
target_link_libraries(lumora_funcUI PUBLIC Qt5::Svg)
