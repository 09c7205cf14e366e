# The deliverables. Each deliverable's code is an OBJECT library that the
# folders fill with target_sources(), so tests can link the same objects
# statically; tarsin_finish_targets() then builds the deliverable itself from
# those objects. Outside libraries and include paths go on the matching
# *_iface INTERFACE target, which both the objects and the deliverable use.

# Common platform code. Its sources are INTERFACE sources: every module that
# links tarsin_common_src compiles its own private copy (engine and plug-in).
add_library(tarsin_common_src INTERFACE)

# Engine library: common platform code + head-tracking engine.
add_library(tarsin_engine_iface INTERFACE)
target_include_directories(tarsin_engine_iface INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(tarsin_engine_iface INTERFACE
  spdlog::spdlog fmt::fmt glm::glm Threads::Threads ${CMAKE_DL_LIBS})
add_library(tarsin_engine_obj OBJECT)
target_link_libraries(tarsin_engine_obj PUBLIC tarsin_engine_iface)
target_link_libraries(tarsin_engine_obj PRIVATE tarsin_common_src)
# The project's version is the engine's: its interface and its log banner.
target_compile_definitions(tarsin_engine_obj PRIVATE TARSIN_BUILDING_ENGINE TARSIN_ENGINE_VERSION="${PROJECT_VERSION}")

# Service program (everything but main() goes into the objects, so tests can
# drive the controllers and the IPC server in-process).
add_library(tarsin_service_iface INTERFACE)
target_link_libraries(tarsin_service_iface INTERFACE tarsin_engine_iface)
if(EXISTS ${CMAKE_SOURCE_DIR}/headTracking/service)
  add_library(tarsin_service_obj OBJECT)
  target_link_libraries(tarsin_service_obj PUBLIC tarsin_service_iface)
endif()

# Eye-tracking library. The public headers install together as <zolvex/...>:
# the plain C types the whole library stands on (core) and the interfaces
# over them (api). Of the library's own sources only the api's see the
# interface headers (zolvex/api/CMakeLists.txt), so no floor below it can
# include them; the library's users see both.
set(ZOLVEX_API_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/zolvex/api/include)
set(ZOLVEX_PUBLIC_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/zolvex/core/include ${ZOLVEX_API_INCLUDE_DIR})
add_library(zolvex_iface INTERFACE)
target_include_directories(zolvex_iface INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/zolvex/core/include)
target_link_libraries(zolvex_iface INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
if(EXISTS ${CMAKE_SOURCE_DIR}/zolvex)
  add_library(zolvex_obj OBJECT)
  target_link_libraries(zolvex_obj PUBLIC zolvex_iface)
  target_include_directories(zolvex_obj INTERFACE ${ZOLVEX_API_INCLUDE_DIR})
  target_compile_definitions(zolvex_obj PRIVATE ZOLVEX_BUILDING_LIBRARY)
endif()

function(tarsin_finish_targets)
  add_library(tarsinHeadTrackingEngine SHARED $<TARGET_OBJECTS:tarsin_engine_obj>)
  target_link_libraries(tarsinHeadTrackingEngine PUBLIC tarsin_engine_iface)
  # libtarsinHeadTrackingEngine.so.0 (link name libtarsinHeadTrackingEngine.so);
  # its exports are checked by tests/install/engine_exports.txt.
  set_target_properties(tarsinHeadTrackingEngine PROPERTIES SOVERSION 0
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/tarsinHeadTrackingEngine.map)
  # The engine puts its loggers into the process's shared spdlog registry,
  # which outlives a dlclose: it stays loaded once loaded (-z nodelete).
  target_link_options(tarsinHeadTrackingEngine PRIVATE -Wl,-z,nodelete
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/tarsinHeadTrackingEngine.map)
  if(TARGET zolvex_obj)
    add_library(zolvex SHARED $<TARGET_OBJECTS:zolvex_obj>)
    target_link_libraries(zolvex PUBLIC zolvex_iface)
    target_include_directories(zolvex INTERFACE ${ZOLVEX_API_INCLUDE_DIR})
    # libzolvex.so.0 (link name libzolvex.so); exports only what the version
    # script names, and every symbol must resolve at link time.
    set_target_properties(zolvex PROPERTIES SOVERSION 0
      LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/zolvex.map)
    target_link_options(zolvex PRIVATE -Wl,--no-undefined
      -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zolvex.map)
  endif()
endfunction()
