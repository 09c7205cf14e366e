# Build-time test scenes (formats: tools/make_synthetic_scene/README.md).
#
#   tarsin_make_scene(<name> POSES <file> [WIDTH w HEIGHT h] [FX f FY f CX c CY c]
#                     [DEPTH_MM d] [OUTPUT_DIR dir] [OPTIONS <tool options>...])
# writes ${TARSIN_TEST_DIR}/scenes/<name>/ (or OUTPUT_DIR): frames/frame_NNNN.png,
# frames/depth/depth_NNNN.png, script.json, oracle.json. Target: scene_<name>.
# OPTIONS go to the tool as they are (--eyes --noise 4 ...).
#
#   tarsin_make_photo_sequence(<name> [FRAMES n] [WIDTH w HEIGHT h] [DEPTH_MM d]
#                              [SCALE s] [PATH triangle|eased] [OUTPUT_DIR dir])
# (DEPTH_MM 0: no depth images.)
# writes ${TARSIN_TEST_DIR}/scenes/<name>/ (or OUTPUT_DIR): frames/..., frames/depth/...
# and sequence.json, from the test photograph. Target: scene_<name>.
#
# Both are built with ALL; a test that reads one adds add_dependencies(<test> scene_<name>).
set(TARSIN_FACE_MODEL_TEXT ${CMAKE_SOURCE_DIR}/zolvex/pipeline/face_model_a.txt)
set(TARSIN_SCENE_PHOTO ${CMAKE_SOURCE_DIR}/tests/data/landmarks/astronaut_face.jpg)

function(tarsin_make_scene name)
  cmake_parse_arguments(S "" "POSES;WIDTH;HEIGHT;FX;FY;CX;CY;DEPTH_MM;OUTPUT_DIR" "OPTIONS" ${ARGN})
  if(NOT S_POSES)
    message(FATAL_ERROR "tarsin_make_scene(${name}) needs POSES")
  endif()
  get_filename_component(poses ${S_POSES} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(dir ${TARSIN_TEST_DIR}/scenes/${name})
  if(S_OUTPUT_DIR)
    set(dir ${S_OUTPUT_DIR})
  endif()
  set(args)
  foreach(option WIDTH HEIGHT FX FY CX CY DEPTH_MM)
    if(DEFINED S_${option})
      string(TOLOWER ${option} flag)
      string(REPLACE "_" "-" flag ${flag})
      list(APPEND args --${flag} ${S_${option}})
    endif()
  endforeach()
  list(APPEND args ${S_OPTIONS})
  add_custom_command(OUTPUT ${dir}/script.json ${dir}/oracle.json
    COMMAND make_synthetic_scene --model ${TARSIN_FACE_MODEL_TEXT} --poses ${poses} --out ${dir} ${args}
    DEPENDS make_synthetic_scene ${poses} ${TARSIN_FACE_MODEL_TEXT}
    COMMENT "Making scene ${name}"
    VERBATIM)
  add_custom_target(scene_${name} ALL DEPENDS ${dir}/script.json ${dir}/oracle.json)
endfunction()

function(tarsin_make_photo_sequence name)
  cmake_parse_arguments(S "SUBPIXEL" "FRAMES;WIDTH;HEIGHT;DEPTH_MM;SCALE;PATH;NOISE;OUTPUT_DIR" "" ${ARGN})
  set(dir ${TARSIN_TEST_DIR}/scenes/${name})
  if(S_OUTPUT_DIR)
    set(dir ${S_OUTPUT_DIR})
  endif()
  set(args)
  foreach(option FRAMES WIDTH HEIGHT DEPTH_MM SCALE PATH NOISE)
    if(DEFINED S_${option})
      string(TOLOWER ${option} flag)
      string(REPLACE "_" "-" flag ${flag})
      list(APPEND args --${flag} ${S_${option}})
    endif()
  endforeach()
  if(S_SUBPIXEL)
    list(APPEND args --subpixel)
  endif()
  add_custom_command(OUTPUT ${dir}/sequence.json
    COMMAND make_photo_sequence --photo ${TARSIN_SCENE_PHOTO} --out ${dir} ${args}
    DEPENDS make_photo_sequence ${TARSIN_SCENE_PHOTO}
    COMMENT "Making photo sequence ${name}"
    VERBATIM)
  add_custom_target(scene_${name} ALL DEPENDS ${dir}/sequence.json)
endfunction()
