# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX_FLAGS=... -DLINK_FLAGS=... -P InstallAndConsume.cmake
#
# Installs the build, moves the installed tree elsewhere (the package must be
# relocatable), then configures, builds and runs the consumer against it.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staged
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "install failed")
endif()
file(RENAME ${WORK_DIR}/staged ${WORK_DIR}/prefix)

# Headers in a folder of their own; no path of the build tree in what is installed.
foreach(header velhost/Alive.h velhost/Allocations.h velhost/Faults.h velhost/Module.h
               velhost/Ops.h velhost/Process.h velhost/Record.h velhost/RenderMap.h
               velhost/Scene.h VELRuntime.h KEPIMrlGhostingServices.h)
  if(NOT EXISTS ${WORK_DIR}/prefix/include/KEPMrlGhosting/${header})
    message(FATAL_ERROR "include/KEPMrlGhosting/${header} is not installed")
  endif()
endforeach()
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${WORK_DIR}/prefix/*)
foreach(file IN LISTS installed)
  file(STRINGS ${file} found REGEX "${BUILD_DIR}/libKEPMrlGhosting|${WORK_DIR}/staged")
  if(found)
    message(FATAL_ERROR "${file} names the build tree's plug-in or the install path: ${found}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}" RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "configuring the consumer against the installed package failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE failed
  OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
  message(FATAL_ERROR "building the consumer failed:\n${output}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the consumer failed")
endif()
