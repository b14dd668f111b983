# Elevation, message boxes and the progress window: one implementation per platform.
if(WIN32)
  add_library(brindlecove_setup_ui STATIC src/windows/ui_win.cpp)
else()
  add_library(brindlecove_setup_ui STATIC src/posix/ui_posix.cpp)
endif()
target_link_libraries(brindlecove_setup_ui PUBLIC brindlecove_setup_core PRIVATE brindlecove_warnings)
