# The desktop session's D-Bus services (src/session) as their own module, liblumora_session.so:
# the core opens it on first use (app/session_bus.h), so QtDBus is not loaded before the ball's
# first paint.
find_package(Qt5 5.15 REQUIRED COMPONENTS DBus)
lumora_folder_library(lumora_session ${CMAKE_SOURCE_DIR}/src/session)
set_target_properties(lumora_session PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(lumora_session PUBLIC lumora_app Qt5::Gui Qt5::DBus)
lumora_module(lumora_session_module PARTS lumora_session LINKS lumora_core Qt5::Gui Qt5::DBus)
set_target_properties(lumora_session_module PROPERTIES OUTPUT_NAME lumora_session)
add_dependencies(lumora lumora_session_module)
