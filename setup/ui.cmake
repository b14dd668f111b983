# Elevation, message boxes and the progress window: the pure pieces are portable, the rest has
# one implementation per platform.
add_library(brindlecove_setup_ui STATIC
  src/confirmation.cpp
  src/elevation_args.cpp
  src/progress_log.cpp
  src/progress_titles.cpp
  src/window_visibility.cpp)
if(WIN32)
  target_sources(brindlecove_setup_ui PRIVATE
    src/windows/elevation_win.cpp
    src/windows/message_boxes_win.cpp
    src/windows/progress_window_win.cpp
    src/windows/ui_win.cpp)
  target_link_libraries(brindlecove_setup_ui PUBLIC advapi32)
  include(DelayImport)
  brindlecove_delay_import(brindlecove_setup_ui PUBLIC shell32 user32 gdi32 ole32)
else()
  target_sources(brindlecove_setup_ui PRIVATE
    src/posix/elevation_posix.cpp
    src/posix/ui_posix.cpp)
endif()
target_link_libraries(brindlecove_setup_ui PUBLIC brindlecove_setup_core PRIVATE brindlecove_warnings)

# The Windows programs that the window tests drive under Wine (probe, window harness,
# elevation check); the native build runs them.
if(WIN32)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/gui/programs ${CMAKE_CURRENT_BINARY_DIR}/gui-programs)
endif()
