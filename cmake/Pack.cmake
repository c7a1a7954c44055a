# cvn_pack_archive(<target> OUTPUT <file> FOLDER <dir> [DEPENDS <targets or files...>] [ARGS <create options...>])
# Packs every file under FOLDER into the archive OUTPUT at build time with
# `kalvo-pack create ARGS OUTPUT FOLDER`. The archive is made again when the
# packing tool, a DEPENDS entry or a file that was under FOLDER at configure
# time changes. <target> is built by default; depend on it to use the archive.
function(cvn_pack_archive target)
  cmake_parse_arguments(A "" "OUTPUT;FOLDER" "DEPENDS;ARGS" ${ARGN})
  if(NOT A_OUTPUT OR NOT A_FOLDER)
    message(FATAL_ERROR "cvn_pack_archive needs OUTPUT and FOLDER")
  endif()
  set(inputs)
  if(IS_DIRECTORY "${A_FOLDER}")
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${A_FOLDER}/*")
  endif()
  get_filename_component(outdir "${A_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${A_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND $<TARGET_FILE:kalvo-pack> create ${A_ARGS} "${A_OUTPUT}" "${A_FOLDER}"
    DEPENDS kalvo-pack ${A_DEPENDS} ${inputs}
    COMMENT "Packing ${A_FOLDER} into ${A_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${A_OUTPUT}")
endfunction()
