# The crash reporter's debug information for a CMake-built program or
# library of your own (built with the i686 mingw-w64 GCC of this tree's
# toolchain), so that its reports name your routines and source lines:
#
#   include(/path/to/this/tree/cmake/VoskDebugInfo.cmake)
#   add_executable(MyApp ...)
#   vosk_debug_info(MyApp [RELEASE_DIR dir] [MAP_DIR dir])
#
# compiles the target's own sources as the reporter's stack walker needs them
# (line information, frame pointers, no sibling calls, no hot/cold split),
# links it with a linker map, and after each link writes "<module>.vosk"
# beside the module (tools/debuginfo/vosk_debuginfo.py). With RELEASE_DIR it
# also writes the stripped module and its own ".vosk" there: the two files to
# ship. MAP_DIR (default: <build>/vosk-maps) keeps the linker map and the map
# text. Static libraries of your own that the target links need the same
# compile options (VOSK_DEBUG_INFO_COMPILE_OPTIONS).
#
# The step runs vosktool.exe of this tree's build under Wine: set
# VOSK_LAUNCHER_BUILD_DIR when that build is not "build/" of this tree.
set(VOSK_LAUNCHER_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "")
set(VOSK_LAUNCHER_BUILD_DIR "${CMAKE_CURRENT_LIST_DIR}/../build" CACHE PATH
    "The build of the crash reporter's tree (vosktool.exe, wine-run.sh)")
set(VOSK_DEBUG_INFO_COMPILE_OPTIONS -g -fno-omit-frame-pointer -fno-optimize-sibling-calls
    -fno-reorder-blocks-and-partition)

function(vosk_debug_info target)
  cmake_parse_arguments(PARSE_ARGV 1 _vosk "" "RELEASE_DIR;MAP_DIR" "")
  if(NOT _vosk_MAP_DIR)
    set(_vosk_MAP_DIR "${CMAKE_BINARY_DIR}/vosk-maps")
  endif()
  file(MAKE_DIRECTORY "${_vosk_MAP_DIR}")
  set(_ldmap "${_vosk_MAP_DIR}/${target}.ld.map")
  target_compile_options(${target} PRIVATE ${VOSK_DEBUG_INFO_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE "-Wl,-Map=${_ldmap}")
  # A changed writer of the debug information relinks the module, which
  # writes its debug information again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VOSK_LAUNCHER_ROOT}/tools/debuginfo/vosk_map.py"
    "${VOSK_LAUNCHER_ROOT}/tools/debuginfo/vosk_debuginfo.py"
    "${VOSK_LAUNCHER_BUILD_DIR}/tools/debuginfo/vosktool.exe")
  set(_release)
  if(_vosk_RELEASE_DIR)
    set(_release --strip "${_vosk_RELEASE_DIR}/$<TARGET_FILE_NAME:${target}>")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND /usr/bin/python3 "${VOSK_LAUNCHER_ROOT}/tools/debuginfo/vosk_debuginfo.py" "$<TARGET_FILE:${target}>"
            --ld-map "${_ldmap}" --map "${_vosk_MAP_DIR}/${target}.map" --build "${VOSK_LAUNCHER_BUILD_DIR}"
            ${_release}
    COMMENT "Debug information of ${target}"
    VERBATIM)
endfunction()
