# Debug information of our own modules for the crash reporter. After a module
# is linked, tools/debuginfo/vosk_map.py writes its units (from GNU ld's map),
# routines (nm) and lines (the DWARF line table, inlined code at the line of
# its call) as a map text in the layout
# the crash reporter reads, and vosktool.exe packs that into the container
# "<module name>.vosk" beside the module, where the reporter looks for it.
# Both maps stay in build/debuginfo/, so that neither is taken for the
# module's own map text beside it.
set(LAUNCHER_DEBUGINFO_DIR "${CMAKE_BINARY_DIR}/debuginfo")
file(MAKE_DIRECTORY "${LAUNCHER_DEBUGINFO_DIR}")

function(launcher_debug_info target)
  set(_ldmap "${LAUNCHER_DEBUGINFO_DIR}/${target}.ld.map")
  set(_map "${LAUNCHER_DEBUGINFO_DIR}/${target}.map")
  set(_vosk "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.vosk")
  target_link_options(${target} PRIVATE "-Wl,-Map=${_ldmap}")
  # A changed map writer relinks the module, which writes its map again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/tools/debuginfo/vosk_map.py")
  add_dependencies(${target} vosktool)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/debuginfo/vosk_map.py"
            --module "$<TARGET_FILE:${target}>" --ld-map "${_ldmap}" --out "${_map}"
    COMMAND "${CMAKE_BINARY_DIR}/wine-run.sh" "$<TARGET_FILE:vosktool>" "Z:${_map}"
            "Z:$<TARGET_FILE:${target}>" "Z:${_vosk}"
    COMMENT "Debug information of ${target}"
    VERBATIM)
endfunction()
