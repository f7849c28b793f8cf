lumora_folder_library(lumora_app ${CMAKE_CURRENT_SOURCE_DIR}/app)
# The application core: no widgets, so it is built and tested with Qt Core alone.
target_link_libraries(lumora_app PUBLIC lumora_layer4ai lumora_storage lumora_config lumora_platform Qt5::Core Qt5::Network)
list(APPEND LUMORA_LIBS lumora_app)
# The chat session talks to the process-wide agent when the agent is part of the source tree.
if(EXISTS ${CMAKE_SOURCE_DIR}/src/layer4ai/llm_agent.cpp)
  target_compile_definitions(lumora_app PRIVATE LUMORA_HAVE_AGENT)
endif()
# Start-up registers the agent's facilities when the build carries the LLM service.
if(LUMORA_WITH_LLM_SERVICE)
  target_compile_definitions(lumora_app PRIVATE LUMORA_HAVE_LLM_SERVICE)
endif()
