# Embeds files as std::string_view constants in a generated source file.
# varnel_embed(OUT <file.cc> NAMESPACE <ns> FILES <path> <constant> [<path> <constant>...])
function(varnel_embed)
  cmake_parse_arguments(E "" "OUT;NAMESPACE" "FILES" ${ARGN})
  set(script "${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake")
  set(inputs "")
  set(pairs "")
  list(LENGTH E_FILES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_FILES ${i} path)
    list(GET E_FILES ${j} name)
    list(APPEND inputs "${path}")
    string(APPEND pairs "${path}=${name};")
  endforeach()
  add_custom_command(
    OUTPUT "${E_OUT}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${E_OUT}" "-DNS=${E_NAMESPACE}" "-DPAIRS=${pairs}" -P "${script}"
    DEPENDS ${inputs} "${script}"
    COMMENT "Embedding pages into ${E_OUT}"
    VERBATIM)
endfunction()
