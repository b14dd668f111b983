# Windows DLLs that the setup executable loads only when it first calls into them. Most runs
# (the minute watchdog among them) never open a window, start the shell or ask WinHTTP, and
# each DLL loaded at start costs every run; loaded later, they come from System32 alone, since
# main() has restricted the search by then.
#
# brindlecove_delay_import(<target> <visibility> <library>...): links <target> with the
# delay-import form of each system library (user32, gdi32, ...).
find_program(BRINDLECOVE_MINGW_NM x86_64-w64-mingw32-nm REQUIRED)
find_program(BRINDLECOVE_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)

function(brindlecove_delay_import target visibility)
  foreach(library IN LISTS ARGN)
    set(imported brindlecove_delay_${library})
    if(NOT TARGET ${imported})
      find_library(_import_${library} NAMES lib${library}.a REQUIRED NO_CACHE)
      set(output ${CMAKE_BINARY_DIR}/delay-import/lib${library}_delay.a)
      add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/delay-import
        COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/make-delay-import.sh ${BRINDLECOVE_MINGW_NM}
          ${BRINDLECOVE_MINGW_DLLTOOL} ${_import_${library}} ${library}.dll ${output}
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/make-delay-import.sh
        VERBATIM)
      add_custom_target(${imported}_file DEPENDS ${output})
      add_library(${imported} INTERFACE)
      target_link_libraries(${imported} INTERFACE ${output})
      add_dependencies(${imported} ${imported}_file)
    endif()
    target_link_libraries(${target} ${visibility} ${imported})
  endforeach()
endfunction()
