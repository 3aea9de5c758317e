# vx_library(NAME DIR [DEPS ...]): a library made of every .cpp in DIR, with
# DIR as its public include directory. Files can be added to a kit without
# touching its CMakeLists.
function(vx_library name dir)
  file(GLOB _sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC "${dir}")
    if(ARGN)
      target_link_libraries(${name} PUBLIC ${ARGN})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${dir}")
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
  target_link_libraries(${name} PRIVATE ${T_LIBS} vx_gtest_main GTest::gtest Threads::Threads)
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
