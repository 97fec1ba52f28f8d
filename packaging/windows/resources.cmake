# Windows resources: the launcher's version record, application manifest and icon, and the
# manifest alone for the other programs (the tool and the tests).
find_program(ICOTOOL icotool REQUIRED)

set(windows_packaging_dir ${CMAKE_CURRENT_LIST_DIR})

# The launcher: icon in six sizes from the desktop icons (the 256-pixel one stored as PNG,
# as the system expects), the version record from the project's version.
function(ashfen_launcher_resources target)
  set(icons_dir ${PROJECT_SOURCE_DIR}/packaging/linux/icons)
  set(ico ${CMAKE_CURRENT_BINARY_DIR}/ashfen-rook-launcher.ico)
  add_custom_command(
    OUTPUT ${ico}
    COMMAND ${ICOTOOL} -c -o ${ico} -r ${icons_dir}/256x256.png ${icons_dir}/128x128.png
            ${icons_dir}/64x64.png ${icons_dir}/48x48.png ${icons_dir}/32x32.png
            ${icons_dir}/16x16.png
    DEPENDS ${icons_dir}/256x256.png ${icons_dir}/128x128.png ${icons_dir}/64x64.png
            ${icons_dir}/48x48.png ${icons_dir}/32x32.png ${icons_dir}/16x16.png
    COMMENT "Making the launcher icon"
    VERBATIM)
  string(REPLACE "." ";" parts "${ASHFEN_LAUNCHER_VERSION}")
  list(GET parts 0 V_MAJOR)
  list(GET parts 1 V_MINOR)
  list(GET parts 2 V_PATCH)
  set(VERSION ${ASHFEN_LAUNCHER_VERSION})
  set(ICON_FILE ${ico})
  set(MANIFEST_FILE ${windows_packaging_dir}/app.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/launcher.rc)
  configure_file(${windows_packaging_dir}/launcher.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${ico};${windows_packaging_dir}/app.manifest")
endfunction()

function(ashfen_manifest_resource target)
  target_sources(${target} PRIVATE ${windows_packaging_dir}/manifest.rc)
  set_source_files_properties(${windows_packaging_dir}/manifest.rc PROPERTIES
    OBJECT_DEPENDS ${windows_packaging_dir}/app.manifest)
endfunction()
