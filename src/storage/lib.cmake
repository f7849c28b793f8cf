lumora_folder_library(lumora_storage ${CMAKE_CURRENT_SOURCE_DIR}/storage)
target_link_libraries(lumora_storage PUBLIC lumora_config lumora_platform)
# Reviews reschedule cards only in builds that include the FSRS scheduler.
if(LUMORA_WITH_FSRS)
  target_compile_definitions(lumora_storage PRIVATE LUMORA_STORAGE_HAS_FSRS=1)
endif()
list(APPEND LUMORA_LIBS lumora_storage)
