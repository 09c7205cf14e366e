# Build-time generation of the library's encrypted resources.
#
#   include(ZolvexResources)
#   zolvex_encrypt_resource(INPUT  ${CMAKE_CURRENT_SOURCE_DIR}/morvane_config.json
#                           OUTPUT ${TARSIN_BIN_DIR}/assets/zolvex_resources/morvane_config
#                           KEY resource STRIDE 1)
#   add_custom_target(my_resources ALL DEPENDS ${TARSIN_BIN_DIR}/assets/zolvex_resources/morvane_config)
#
# KEY: resource, model-file, calibration-model, reference-calibration, default.
# STRIDE: 1 for texts, 4 for binary model data. The output's folder is created.
# The command reruns when the input or the tool (and so the keys) change.
function(zolvex_encrypt_resource)
  cmake_parse_arguments(R "" "INPUT;OUTPUT;KEY;STRIDE" "" ${ARGN})
  if(NOT R_INPUT OR NOT R_OUTPUT OR NOT R_KEY OR NOT R_STRIDE)
    message(FATAL_ERROR "zolvex_encrypt_resource needs INPUT, OUTPUT, KEY and STRIDE")
  endif()
  add_custom_command(OUTPUT ${R_OUTPUT}
    COMMAND zv_encrypt_resource encrypt --key ${R_KEY} --stride ${R_STRIDE} ${R_INPUT} ${R_OUTPUT}
    DEPENDS zv_encrypt_resource ${R_INPUT}
    COMMENT "Encrypting resource ${R_OUTPUT}"
    VERBATIM)
endfunction()
