# SPDX-License-Identifier: GPL-3.0-or-later
# ONNX Runtime for the Windows build, as scripts/setup-windows unpacks it: the DLLs from the npm
# package with an import library made from onnxruntime.dll's exports, and the same C/C++ API
# headers as the Linux build. The DLLs are copied next to the executables, where Windows' DLL
# search finds them first.
set(QEX_ORT_WIN_DIR ${CMAKE_SOURCE_DIR}/third_party/windows/onnxruntime)
set(QEX_ORT_WIN_DLLS onnxruntime.dll DirectML.dll dxcompiler.dll dxil.dll)
set(QEX_ORT_IMPORT_LIB ${QEX_ORT_WIN_DIR}/lib/libonnxruntime.dll.a)
if(NOT EXISTS ${QEX_ORT_IMPORT_LIB} OR NOT EXISTS ${QEX_ORT_DIR}/include/onnxruntime_cxx_api.h
   OR NOT EXISTS ${QEX_ORT_DIR}/ThirdPartyNotices.txt)
  message(FATAL_ERROR "ONNX Runtime for Windows is missing under ${QEX_ORT_WIN_DIR}: run scripts/setup first")
endif()

set(outputs "")
foreach(dll ${QEX_ORT_WIN_DLLS})
  add_custom_command(OUTPUT ${QEX_BIN_DIR}/${dll}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QEX_BIN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QEX_ORT_WIN_DIR}/bin/${dll} ${QEX_BIN_DIR}/${dll}
    DEPENDS ${QEX_ORT_WIN_DIR}/bin/${dll})
  list(APPEND outputs ${QEX_BIN_DIR}/${dll})
endforeach()
add_custom_target(qex_ort_runtime ALL DEPENDS ${outputs})

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${QEX_ORT_WIN_DIR}/bin/onnxruntime.dll
  IMPORTED_IMPLIB ${QEX_ORT_IMPORT_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${QEX_ORT_DIR}/include
  # The headers are written for MSVC: they spell the calling convention _stdcall and expect the
  # source annotations of <sal.h> without including it, which mingw-w64 has under that name.
  INTERFACE_COMPILE_DEFINITIONS "_stdcall=__stdcall"
  INTERFACE_COMPILE_OPTIONS "SHELL:-include sal.h")
set_property(TARGET onnxruntime PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QEX_ORT_DIR}/include)
add_dependencies(onnxruntime qex_ort_runtime)
