# Debug information of our own modules for the crash reporter, made as a
# vendor's CMake build makes it (cmake/VoskDebugInfo.cmake): after a module is
# linked, tools/debuginfo/vosk_debuginfo.py runs vosk_map.py, which writes its
# units (from GNU ld's map), routines (nm) and lines (the DWARF line table,
# inlined code at the line of its call) as
# a map text in the layout the crash reporter reads, and vosktool.exe, which
# packs that into the container "<module name>.vosk" beside the module, where
# the reporter looks for it. Both maps stay in build/debuginfo/, so that
# neither is taken for the module's own map text beside it.
set(LAUNCHER_DEBUGINFO_DIR "${CMAKE_BINARY_DIR}/debuginfo")
set(VOSK_LAUNCHER_BUILD_DIR "${CMAKE_BINARY_DIR}" CACHE PATH "" FORCE)
include("${CMAKE_CURRENT_LIST_DIR}/VoskDebugInfo.cmake")

# launcher_debug_info(target [RELEASE_DIR dir]): as vosk_debug_info, with
# this build's vosktool built first.
function(launcher_debug_info target)
  vosk_debug_info(${target} MAP_DIR "${LAUNCHER_DEBUGINFO_DIR}" ${ARGN})
  add_dependencies(${target} vosktool)
endfunction()
