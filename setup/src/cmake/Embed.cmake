# Places a file's bytes in the read-only data of a target through a generated assembler file:
# a symbol <name>_data at the first byte and a 64-bit <name>_size beside it. `file` may be a
# generator expression (the output of another target).
function(brindlecove_embed_file target name file)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.S)
  if(WIN32)
    set(section ".section .rdata,\"dr\"")
    set(trailer "")
  else()
    set(section ".section .rodata")
    set(trailer ".section .note.GNU-stack,\"\",@progbits\n")
  endif()
  file(GENERATE OUTPUT ${asm} CONTENT
"${section}
.balign 16
.globl ${name}_data
${name}_data:
.incbin \"${file}\"
${name}_end:
.balign 8
.globl ${name}_size
${name}_size:
.quad ${name}_end - ${name}_data
${trailer}")
  target_sources(${target} PRIVATE ${asm})
  set_source_files_properties(${asm} PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${file}")
endfunction()
