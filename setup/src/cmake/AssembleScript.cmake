# The installation script from its parts: a manifest names them in order, and the build joins
# them, one blank line between two parts, into the one script that the executable embeds and
# every test reads.
#
# Included: brindlecove_assemble_script(<manifest> <output>) adds the build step.
# Run with -P -DMANIFEST=<file> -DOUTPUT=<file>: the step itself.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(_brindlecove_assemble_script ${CMAKE_CURRENT_LIST_FILE})

# The parts that the manifest names, as full paths in its order. Blank lines and lines that
# start with # are left out. Fails on a name that is not a plain .ps1 file name, a part named
# twice or missing, and a .ps1 file of the folder that the manifest leaves out.
function(brindlecove_script_parts manifest out)
  get_filename_component(manifest "${manifest}" ABSOLUTE)
  get_filename_component(folder "${manifest}" DIRECTORY)
  file(STRINGS "${manifest}" lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    if(name STREQUAL "" OR name MATCHES "^#")
      continue()
    endif()
    if(NOT name MATCHES "^[a-z0-9][a-z0-9-]*\\.ps1$")
      message(FATAL_ERROR "${manifest}: \"${name}\" is not the file name of a part (lower case, digits and dashes, .ps1).")
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "${manifest}: ${name} is named twice.")
    endif()
    if(NOT EXISTS "${folder}/${name}")
      message(FATAL_ERROR "${manifest}: the part ${name} is not in ${folder}.")
    endif()
    list(APPEND names ${name})
  endforeach()
  if(names STREQUAL "")
    message(FATAL_ERROR "${manifest} names no part.")
  endif()
  file(GLOB present RELATIVE "${folder}" "${folder}/*.ps1")
  foreach(name IN LISTS present)
    if(NOT name IN_LIST names)
      message(FATAL_ERROR "${manifest} leaves out the part ${name} of its folder.")
    endif()
  endforeach()
  list(TRANSFORM names PREPEND "${folder}/" OUTPUT_VARIABLE paths)
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# The build step that writes output from the parts, again whenever the manifest, a part or this
# file changes. A changed manifest configures the build again, so that it knows the new parts.
function(brindlecove_assemble_script manifest output)
  brindlecove_script_parts("${manifest}" parts)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manifest}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUTPUT=${output} -P ${_brindlecove_assemble_script}
    DEPENDS "${manifest}" ${parts} ${_brindlecove_assemble_script}
    COMMENT "Installation script from its parts"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED MANIFEST OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "Usage: cmake -DMANIFEST=<file> -DOUTPUT=<file> -P AssembleScript.cmake")
  endif()
  brindlecove_script_parts("${MANIFEST}" parts)
  set(script "")
  set(separator "")
  foreach(part IN LISTS parts)
    # Each part is whole lines of plain ASCII with Unix line ends, and no blank line at its end:
    # the join puts exactly one between two parts. file(READ) leaves out the carriage return of
    # a Windows line end, which the size shows.
    file(READ "${part}" text)
    file(SIZE "${part}" size)
    string(LENGTH "${text}" length)
    if(NOT size EQUAL length)
      message(FATAL_ERROR "${part}: has Windows line ends; the parts use Unix line ends.")
    endif()
    string(REGEX MATCH "[^\t\n -~]" stray "${text}")
    if(NOT stray STREQUAL "")
      message(FATAL_ERROR "${part}: holds a character other than printable ASCII, tab and line feed.")
    endif()
    if(NOT text MATCHES "[^\n]\n$")
      message(FATAL_ERROR "${part}: does not end in a line with its line feed, or ends in a blank line.")
    endif()
    string(APPEND script "${separator}${text}")
    set(separator "\n")
  endforeach()
  file(WRITE "${OUTPUT}.new" "${script}")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
endif()
