lumora_folder_library(lumora_layer4ai ${CMAKE_CURRENT_SOURCE_DIR}/layer4ai)
# SKILL.md front matter is YAML. The imported target is made global so that the test and fuzz
# folders, which link this library, can resolve it too.
find_package(yaml-cpp REQUIRED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_GLOBAL TRUE)
# The skills that ship with the program are compiled in and installed on first run.
target_sources(lumora_layer4ai PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/layer4ai/default_skills/default_skills.qrc)
target_link_libraries(lumora_layer4ai PUBLIC lumora_storage lumora_config lumora_platform PRIVATE yaml-cpp)
list(APPEND LUMORA_LIBS lumora_layer4ai)
