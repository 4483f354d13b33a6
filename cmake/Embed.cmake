# vantora_embed(<target> <symbol> <output.cpp> FILES <file>...)
#
# Generates <output.cpp> defining, in namespace vantora::embedded, an array of
# `EmbeddedFile {name, data, size}` called <symbol> plus `<symbol>_count`, one
# entry per input file (name = the file's base name), and adds it to <target>.
# Every file's bytes are followed by a NUL that `size` does not count, so text
# can be used as a C string. The output is regenerated when an input changes.
function(vantora_embed target symbol output)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DOUTPUT=${output} "-DFILES=${ARG_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    DEPENDS ${ARG_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
