lumora_folder_library(lumora_layer4ai ${CMAKE_CURRENT_SOURCE_DIR}/layer4ai)
# SKILL.md front matter is YAML. The imported target is made global so that the test and fuzz
# folders, which link this library, can resolve it too.
find_package(yaml-cpp REQUIRED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_GLOBAL TRUE)
# The skills that ship with the program are compiled in and installed on first run.
target_sources(lumora_layer4ai PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/layer4ai/default_skills/default_skills.qrc)
target_link_libraries(lumora_layer4ai PUBLIC lumora_layer4memo lumora_storage lumora_config lumora_platform
  PRIVATE yaml-cpp)
list(APPEND LUMORA_LIBS lumora_layer4ai)
# The control layer's tools: the desktop utilities, PDF text through poppler-cpp and .docx
# through QuaZip + pugixml.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(QUAZIP REQUIRED IMPORTED_TARGET quazip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(lumora_layer4ai PUBLIC lumora_utilities PRIVATE PkgConfig::POPPLER_CPP PkgConfig::QUAZIP PkgConfig::PUGIXML)
