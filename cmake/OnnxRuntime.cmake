# SPDX-License-Identifier: GPL-3.0-or-later
# ONNX Runtime as unpacked by scripts/setup: the runtime library from the npm package and the
# C/C++ API headers from Debian. The library is copied next to the executables, which find it
# through their $ORIGIN run path.
set(QEX_ORT_DIR ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
if(WIN32)
  include(OnnxRuntimeWindows)
  return()
endif()
set(QEX_ORT_LIB ${QEX_ORT_DIR}/lib/libonnxruntime.so.1)
# ThirdPartyNotices.txt: the notices of the runtime's source, which the installed documentation
# carries.
if(NOT EXISTS ${QEX_ORT_LIB} OR NOT EXISTS ${QEX_ORT_DIR}/include/onnxruntime_cxx_api.h
   OR NOT EXISTS ${QEX_ORT_DIR}/ThirdPartyNotices.txt)
  message(FATAL_ERROR "ONNX Runtime is missing under ${QEX_ORT_DIR}: run scripts/setup first")
endif()

add_custom_command(OUTPUT ${QEX_BIN_DIR}/libonnxruntime.so.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QEX_BIN_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QEX_ORT_LIB} ${QEX_BIN_DIR}/libonnxruntime.so.1
  DEPENDS ${QEX_ORT_LIB})
add_custom_target(qex_ort_runtime ALL DEPENDS ${QEX_BIN_DIR}/libonnxruntime.so.1)

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${QEX_ORT_LIB}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${QEX_ORT_DIR}/include)
# Headers of a third-party API are not ours to keep warning-free.
set_property(TARGET onnxruntime PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QEX_ORT_DIR}/include)
add_dependencies(onnxruntime qex_ort_runtime)
