# Install rules and the deliverables target. Included after every folder has
# declared its targets.
#
#   cmake --install build --prefix P
#     P/lib      libtarsinHeadTrackingEngine.so.0, libzolvex.so.0 (and their
#                link names), the face-detector plug-in and the camera
#                driver modules beside them and the
#                assets (assets/zolvex_resources, ...): the layout
#                the engine and the plug-in look for at run time
#     P/bin      the service program (finds the engine in ../lib)
#     P/include  tarsinHeadTracking.h and <zolvex/...>
#     P/lib/pkgconfig, P/lib/cmake/<package>: pkg-config and find_package files
#     P/share/tarsin/service.proto: the wire schema for clients
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# What the service needs at run time, plus the reference client: the one
# target scripts/run.sh builds (no tests, benchmarks or fuzzers).
add_custom_target(deliverables)
foreach(target IN ITEMS tarsinHeadTrackingServiceServer tarsinHeadTrackingEngine zolvex tarsin_zolvex_detector
        zolvex_morvane_config zolvex_face_model_a zolvex_network_stand_ins tarsin_service_proto_py
        scene_demo_photo_sequence tarsinRealsensePlayback tarsinRealsenseV4l2)
  if(TARGET ${target})
    add_dependencies(deliverables ${target})
  endif()
endforeach()

set(TARSIN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set_target_properties(tarsinHeadTrackingServiceServer PROPERTIES INSTALL_RPATH "$ORIGIN/../${TARSIN_INSTALL_LIBDIR}")
install(TARGETS tarsinHeadTrackingServiceServer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarsinHeadTrackingEngine LIBRARY DESTINATION ${TARSIN_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/headTracking/engine/tarsinHeadTracking.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/headTracking/service/proto/service.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/tarsin)
if(TARGET zolvex)
  install(TARGETS zolvex LIBRARY DESTINATION ${TARSIN_INSTALL_LIBDIR})
  # Both public folders into one <zolvex/...>: the plain C types, the class
  # interface and the flat C header.
  foreach(dir IN LISTS ZOLVEX_PUBLIC_INCLUDE_DIRS)
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endforeach()
endif()
# Every asset folder the build makes beside the libraries (the library's
# resources, the landmark detector's networks), not the demo's photographs.
install(DIRECTORY ${TARSIN_BIN_DIR}/assets/ DESTINATION ${TARSIN_INSTALL_LIBDIR}/assets PATTERN demo EXCLUDE)
if(TARGET tarsin_zolvex_detector)
  install(TARGETS tarsin_zolvex_detector LIBRARY DESTINATION ${TARSIN_INSTALL_LIBDIR})
endif()
# The camera drivers the engine loads from beside itself (playback:, v4l2:).
install(TARGETS tarsinRealsensePlayback tarsinRealsenseV4l2 LIBRARY DESTINATION ${TARSIN_INSTALL_LIBDIR})

# Installed programs and libraries carry no debug information (the build
# tree keeps it; libzolvex alone has over 100 MB of it). With
# TARSIN_INSTALL_DEBUG_FILES it goes into <file>.debug beside each one, which
# debuggers find through the file's debug link.
option(TARSIN_INSTALL_DEBUG_FILES "Install debug information as separate <file>.debug files" OFF)
function(tarsin_install_without_debug_info destination)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
    if(TARSIN_INSTALL_DEBUG_FILES)
      install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \"${file}\" \"${file}.debug\"
                                    COMMAND_ERROR_IS_FATAL ANY)
                    execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug \"--add-gnu-debuglink=${file}.debug\"
                                            \"${file}\" COMMAND_ERROR_IS_FATAL ANY)")
    else()
      install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug \"${file}\" COMMAND_ERROR_IS_FATAL ANY)")
    endif()
  endforeach()
endfunction()
tarsin_install_without_debug_info(${CMAKE_INSTALL_BINDIR} tarsinHeadTrackingServiceServer)
tarsin_install_without_debug_info(${TARSIN_INSTALL_LIBDIR} tarsinHeadTrackingEngine zolvex tarsin_zolvex_detector
  tarsinRealsensePlayback tarsinRealsenseV4l2)

# pkg-config and CMake package files, relocatable: both find the prefix from
# where they are, so `cmake --install --prefix` anywhere works.
# tarsin_install_package(<package> LIBRARY <file stem> TARGET <imported name>
#                        DESCRIPTION <text>)
function(tarsin_install_package package)
  cmake_parse_arguments(P "" "LIBRARY;TARGET;DESCRIPTION" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/install/${package})
  set(soname lib${P_LIBRARY}.so.0)
  file(RELATIVE_PATH pc_to_prefix /p/${TARSIN_INSTALL_LIBDIR}/pkgconfig /p)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/tarsinLibrary.pc.in ${out}/${package}.pc @ONLY)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TarsinPackageConfig.cmake.in ${out}/${package}Config.cmake
    INSTALL_DESTINATION ${TARSIN_INSTALL_LIBDIR}/cmake/${package}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR TARSIN_INSTALL_LIBDIR)
  write_basic_package_version_file(${out}/${package}ConfigVersion.cmake COMPATIBILITY SameMinorVersion)
  install(FILES ${out}/${package}.pc DESTINATION ${TARSIN_INSTALL_LIBDIR}/pkgconfig)
  install(FILES ${out}/${package}Config.cmake ${out}/${package}ConfigVersion.cmake
    DESTINATION ${TARSIN_INSTALL_LIBDIR}/cmake/${package})
endfunction()

tarsin_install_package(tarsinHeadTrackingEngine LIBRARY tarsinHeadTrackingEngine
  TARGET tarsinHeadTrackingEngine::tarsinHeadTrackingEngine
  DESCRIPTION "Head-tracking engine with a flat C interface")
if(TARGET zolvex)
  tarsin_install_package(zolvex LIBRARY zolvex TARGET zolvex::zolvex
    DESCRIPTION "Eye-tracking library: faces, head pose, gaze")
endif()
