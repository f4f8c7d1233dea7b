# The signature note as an object file, for every executable that carries it:
# the launcher, the packer tests' stand-in for it and the fuzzers' seed launcher.
# The assembler insists on the note type for section names beginning with
# ".note", so src/launcher/signature_note.S assembles the note under another
# name, which objcopy renames in the object. Included by the top CMakeLists.txt
# and by fuzz/CMakeLists.txt.
get_filename_component(RYX_SIGNATURE_NOTE_SOURCE
  ${CMAKE_CURRENT_LIST_DIR}/../src/launcher/signature_note.S ABSOLUTE)

# ryx_signature_note_object(OUT NAME): makes NAME.o in the current binary
# directory and sets OUT to its path, to be listed among an executable's sources.
function(ryx_signature_note_object out name)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_C_COMPILER} -c ${RYX_SIGNATURE_NOTE_SOURCE} -o ${object}.tmp
    COMMAND ${CMAKE_OBJCOPY} --rename-section .ryx.sig.unnamed=.note.ryx.sig ${object}.tmp ${object}
    DEPENDS ${RYX_SIGNATURE_NOTE_SOURCE}
    COMMENT "Assembling the signature note ${name}.o")
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${out} ${object} PARENT_SCOPE)
endfunction()
