lumora_folder_library(lumora_app ${CMAKE_CURRENT_SOURCE_DIR}/app)
# The application core: no widgets, so it is built and tested with Qt Core alone. The agent is
# reached through the agent module (app/agent_module.h), never linked.
target_link_libraries(lumora_app PUBLIC lumora_storage lumora_config lumora_platform Qt5::Core)
list(APPEND LUMORA_LIBS lumora_app)
