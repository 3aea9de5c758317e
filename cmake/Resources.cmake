# vx_attach_resources(TARGET tgt DEFINITION file.rdef): compiles the
# definition with vexamund-rescomp at build time and appends the block to the
# target's executable after every link (the block format is described in
# kit/storage/BResources.h). A changed definition rebuilds the block, and
# LINK_DEPENDS then relinks the executable, which gets the new block.
# The icons are also rendered as PNGs into <binary dir>/<tgt>-icons/.
#
# Note: strip(1) drops data past the ELF sections, so a stripped copy loses
# its resources; install the executable unstripped.
function(vx_attach_resources)
  cmake_parse_arguments(R "" "TARGET;DEFINITION" "" ${ARGN})
  if(NOT R_TARGET OR NOT R_DEFINITION)
    message(FATAL_ERROR "vx_attach_resources: TARGET and DEFINITION are required")
  endif()
  get_filename_component(_definition "${R_DEFINITION}" ABSOLUTE)
  set(_block "${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}.rsrc")
  set(_pngs "${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}-icons")
  add_custom_command(
    OUTPUT "${_block}"
    COMMAND vexamund-rescomp "${_definition}" -o "${_block}" --png-dir "${_pngs}"
    DEPENDS "${_definition}" vexamund-rescomp
    COMMENT "Compiling the resources of ${R_TARGET}"
    VERBATIM)
  add_custom_target(${R_TARGET}_resources DEPENDS "${_block}")
  add_dependencies(${R_TARGET} ${R_TARGET}_resources)
  set_property(TARGET ${R_TARGET} APPEND PROPERTY LINK_DEPENDS "${_block}")
  add_custom_command(TARGET ${R_TARGET} POST_BUILD
    COMMAND vexamund-rescomp --attach "${_block}" "$<TARGET_FILE:${R_TARGET}>"
    COMMENT "Attaching the resources to ${R_TARGET}"
    VERBATIM)
  set_property(TARGET ${R_TARGET} PROPERTY VX_RESOURCE_BLOCK "${_block}")
endfunction()

# Desktop integration: the launcher entry, its icons and the account file
# type for shared-mime-info.
install(FILES "${PROJECT_SOURCE_DIR}/dist/vexamund.desktop"
  DESTINATION share/applications)
install(FILES "${PROJECT_SOURCE_DIR}/dist/vexamund-account.xml"
  DESTINATION share/mime/packages)
foreach(_size 16 32)
  install(FILES "${PROJECT_SOURCE_DIR}/dist/icons/vexamund-${_size}.png"
    DESTINATION share/icons/hicolor/${_size}x${_size}/apps RENAME vexamund.png)
  install(FILES "${PROJECT_SOURCE_DIR}/dist/icons/vexamund-account-${_size}.png"
    DESTINATION share/icons/hicolor/${_size}x${_size}/mimetypes
    RENAME application-x-vnd.qel.vexamund.account.png)
endforeach()
