# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` puts where. The base directory ${CMAKE_INSTALL_LIBEXECDIR}/corvanta holds
# everything the programs load at run time, laid out as in the build's bin/ directory: the
# executables, the native library, the ONNX Runtime library and models/. The programs find it from
# their own executable (/proc/self/exe, with symbolic links resolved), so the user-facing names in
# ${CMAKE_INSTALL_BINDIR} are relative symbolic links into it and the whole tree can be moved.
# Tests, fixtures, stubs and benchmarks are never installed: only the targets listed here are.
include(GNUInstallDirs)

# Not below lib/: the package's shared libraries are private to the programs, and a directory
# right below /usr/lib would have the package run ldconfig for them.
set(QEX_INSTALL_BASE_DIR ${CMAKE_INSTALL_LIBEXECDIR}/corvanta)

# Every program of the base directory (the panel starts the two companions from there).
set(QEX_INSTALL_PROGRAMS corvanta qex qex-ultra performance_benchmark corvanta_test_suite)
# The programs a user starts by name.
set(QEX_INSTALL_COMMANDS corvanta qex qex-ultra)

foreach(program IN LISTS QEX_INSTALL_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${QEX_INSTALL_BASE_DIR})
  endif()
endforeach()
if(TARGET native)
  install(TARGETS native LIBRARY DESTINATION ${QEX_INSTALL_BASE_DIR})
endif()
# A stripped install (the package's) leaves out the compilers' identification notes (.comment)
# of the programs and the native library too, as Debian's dh_strip does.
if(CMAKE_OBJCOPY)
  foreach(target IN LISTS QEX_INSTALL_PROGRAMS ITEMS native)
    if(TARGET ${target})
      install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QEX_INSTALL_BASE_DIR}/$<TARGET_FILE_NAME:${target}>\")
endif()")
    endif()
  endforeach()
endif()
install(FILES ${QEX_ORT_LIB} DESTINATION ${QEX_INSTALL_BASE_DIR})
# Every model file, whatever models/ holds when the build is configured (the build copies the same).
install(FILES ${QEX_MODEL_FILES} DESTINATION ${QEX_INSTALL_BASE_DIR}/models)

# bin/<command> -> ../libexec/corvanta/<command>, made here and installed as the links they are.
file(RELATIVE_PATH qex_bin_to_base ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/corvanta)
set(qex_links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${qex_links_dir})
foreach(command IN LISTS QEX_INSTALL_COMMANDS)
  if(TARGET ${command})
    file(CREATE_LINK ${qex_bin_to_base}/${command} ${qex_links_dir}/${command} SYMBOLIC)
    install(FILES ${qex_links_dir}/${command} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The documentation (README, model card, notices) is installed compressed by packaging/.
