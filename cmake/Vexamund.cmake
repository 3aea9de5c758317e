# Headers are included by their path from the top of the tree
# (<mailservice/pop3/Pop3Session.h>, <kit/app/BMessage.h>), and only through
# the target that owns their directory: vx_room(TARGET DIR SCOPE) puts a link
# to DIR at its path under the target's own include root in the build tree,
# so the target itself and whatever links it find DIR's headers, and nothing
# else does. An include from a room whose target is not linked fails the
# build. tests/include_paths.py keeps every include in this form.
function(vx_room target dir scope)
  get_filename_component(_dir "${dir}" ABSOLUTE)
  file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_dir}")
  set(_root "${PROJECT_BINARY_DIR}/rooms/${target}")
  set(_link "${_root}/${_rel}")
  get_filename_component(_parent "${_link}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  if(IS_SYMLINK "${_link}")
    file(READ_SYMLINK "${_link}" _was)
    if(NOT _was STREQUAL _dir)
      file(REMOVE "${_link}")
    endif()
  endif()
  if(NOT EXISTS "${_link}")
    file(CREATE_LINK "${_dir}" "${_link}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "${_root}")
endfunction()

# vx_library(NAME DIR [DEPS ...]): a library made of every .cpp in DIR, the
# owner of DIR's headers (vx_room). Files can be added to a kit without
# touching its CMakeLists.
function(vx_library name dir)
  file(GLOB _sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(_sources)
    add_library(${name} STATIC ${_sources})
    vx_room(${name} "${dir}" PUBLIC)
    if(ARGN)
      target_link_libraries(${name} PUBLIC ${ARGN})
    endif()
  else()
    add_library(${name} INTERFACE)
    vx_room(${name} "${dir}" INTERFACE)
    if(ARGN)
      target_link_libraries(${name} INTERFACE ${ARGN})
    endif()
  endif()
endfunction()

# vx_add_subdirectories(): every direct subdirectory holding a CMakeLists.txt.
function(vx_add_subdirectories)
  file(GLOB _children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _children)
  foreach(_child ${_children})
    if(IS_DIRECTORY "${_child}" AND EXISTS "${_child}/CMakeLists.txt")
      add_subdirectory("${_child}")
    endif()
  endforeach()
endfunction()

# vx_install_program(TARGET): installs a program into bin. When the install
# strips (`cmake --install --strip`, CPack), the .comment and .note sections
# go as well, as Debian's own tools do.
function(vx_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:${target}>\")
  endif()")
endfunction()

# vx_gtest(NAME SOURCES... LIBS ...): a GoogleTest executable registered with
# CTest, with the main of tests/support/main (an early exit fails). A
# value-parameterised case is named by its suite's name generator alone
# (NO_PRETTY_VALUES), never by a print of its parameter.
function(vx_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vx_test_tree vx_gtest_main GTest::gtest Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()

# vx_add_subdirectories_except(NAME...): as above, leaving out the named ones.
function(vx_add_subdirectories_except)
  file(GLOB _children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _children)
  foreach(_child ${_children})
    get_filename_component(_leaf "${_child}" NAME)
    if(IS_DIRECTORY "${_child}" AND EXISTS "${_child}/CMakeLists.txt" AND NOT _leaf IN_LIST ARGN)
      add_subdirectory("${_child}")
    endif()
  endforeach()
endfunction()
