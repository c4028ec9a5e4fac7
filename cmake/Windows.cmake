# The Windows build (cmake/mingw-w64-x86_64.cmake, the windows preset): where
# its DLLs go, its programs' code page, and the packages that the target's
# tree lacks. Included by the top-level CMakeLists.txt when building for
# Windows.

# Every DLL and program in one directory: the Windows loader finds a
# program's DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# VELHost.dll and KEPMrlGhosting.dll, as Windows names them (no "lib").
set(CMAKE_SHARED_LIBRARY_PREFIX "")

# Every program runs with UTF-8 as its code page (cmake/windows-utf8.manifest):
# its arguments, the narrow file names it opens and the environment it reads
# are UTF-8, as on Linux, and so is what the stand-in hands the Windows loader.
# The manifest is compiled once into an object that every program links.
set(kepmrl_manifest ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows-utf8.manifest)
set(kepmrl_manifest_object ${PROJECT_BINARY_DIR}/windows-utf8.res.obj)
file(WRITE ${PROJECT_BINARY_DIR}/windows-utf8.rc "1 24 \"${kepmrl_manifest}\"\n")
execute_process(
  COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${PROJECT_BINARY_DIR}/windows-utf8.rc
          -o ${kepmrl_manifest_object}
  RESULT_VARIABLE manifest_result ERROR_VARIABLE manifest_error)
if(NOT manifest_result EQUAL 0)
  message(FATAL_ERROR "cannot compile ${kepmrl_manifest}: ${manifest_error}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kepmrl_manifest})
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${kepmrl_manifest_object}>")

# kepmrl_under_wine(TEST...): the tests run under Wine (scripts/wine-run, the
# emulator) with the one wineserver that the wine_server fixture keeps up for
# the whole run (tests/CMakeLists.txt).
function(kepmrl_under_wine)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine_server)
endfunction()

# nlohmann/json and CLI11 are header-only: their Debian headers serve the
# cross build too. Only their own directories are put on the include path,
# never the build machine's /usr/include.
set(KEPMRL_HEADER_ONLY_ROOT /usr/include CACHE PATH
    "Where the header-only packages' headers (nlohmann/, CLI/) are")
set(kepmrl_headers ${PROJECT_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${kepmrl_headers})
foreach(dir nlohmann CLI)
  if(NOT EXISTS ${KEPMRL_HEADER_ONLY_ROOT}/${dir})
    message(FATAL_ERROR "${KEPMRL_HEADER_ONLY_ROOT}/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK ${KEPMRL_HEADER_ONLY_ROOT}/${dir} ${kepmrl_headers}/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kepmrl_headers}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${kepmrl_headers})
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kepmrl_headers}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${kepmrl_headers})

# GoogleTest, built for the target from Debian's source package (googletest).
set(KEPMRL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(gtest_dir ${KEPMRL_GTEST_SOURCE_DIR}/googletest)
if(NOT EXISTS ${gtest_dir}/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest's sources are not in ${gtest_dir}: run scripts/install-deps")
endif()
add_library(KEPMrlGTest STATIC ${gtest_dir}/src/gtest-all.cc)
target_include_directories(KEPMrlGTest SYSTEM PUBLIC ${gtest_dir}/include)
target_include_directories(KEPMrlGTest PRIVATE ${gtest_dir})
# Its own code, not ours: built without our warnings.
target_compile_options(KEPMrlGTest PRIVATE -w)
add_library(KEPMrlGTestMain STATIC ${gtest_dir}/src/gtest_main.cc)
target_link_libraries(KEPMrlGTestMain PUBLIC KEPMrlGTest)
target_compile_options(KEPMrlGTestMain PRIVATE -w)
add_library(GTest::gtest ALIAS KEPMrlGTest)
add_library(GTest::gtest_main ALIAS KEPMrlGTestMain)

# find_package() of these three is answered by the targets above: it looks in
# CMake's redirects directory before anywhere else.
foreach(package nlohmann_json cli11 gtest)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${package}-config.cmake
       "# Provided by cmake/Windows.cmake.\n")
endforeach()

# The compiler's run-time DLLs (libstdc++, libgcc, winpthread) beside the
# programs, so that bin/ runs as it is, under Wine or copied to Windows.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  file(COPY ${dll_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  # and installed beside VELHost.dll, which needs them.
  install(FILES ${dll_path} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
