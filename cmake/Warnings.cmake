# Warnings are errors on every preset; applied to the project's own targets only.
add_library(brindlecove_warnings INTERFACE)
target_compile_options(brindlecove_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wimplicit-fallthrough -Werror)
