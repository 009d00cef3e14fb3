# The panel's script and stylesheet, built by Vite into this build folder
# (never into the source tree, so several build folders can build at once).
#
# Sets VEK_FRONTEND_OUT (the folder Vite writes: manifest.json, assets/) and
# VEK_FRONTEND_STAMP (a file newer than the last Vite run), and the target
# vek_frontend that brings them up to date.

set(vek_need_deps "run scripts/install-deps (or `make deps`) and configure again")

find_program(VEK_NODE node)
if(NOT VEK_NODE)
  message(FATAL_ERROR "Node.js 20.19 or later is needed to build the panel and was not found: ${vek_need_deps}.")
endif()
execute_process(COMMAND ${VEK_NODE} --version OUTPUT_VARIABLE vek_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE vek_node_rc)
string(REGEX REPLACE "^v" "" vek_node_version "${vek_node_version}")
if(NOT vek_node_rc EQUAL 0 OR vek_node_version VERSION_LESS 20.19)
  message(FATAL_ERROR "Node.js 20.19 or later is needed to build the panel, ${VEK_NODE} is \"${vek_node_version}\": ${vek_need_deps}.")
endif()

# A change of the lock or the package list configures again, and so checks again.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json)
execute_process(COMMAND ${VEK_NODE} ${CMAKE_SOURCE_DIR}/cmake/check-node-modules.mjs ${CMAKE_SOURCE_DIR}
                RESULT_VARIABLE vek_modules_rc ERROR_VARIABLE vek_modules_err
                ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT vek_modules_rc EQUAL 0)
  message(FATAL_ERROR "node_modules does not match package-lock.json:\n${vek_modules_err}\n${vek_need_deps}.")
endif()

# The stylesheet is generated from the classes the templates and scripts use,
# so every view and every resource is an input.
file(GLOB_RECURSE vek_frontend_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
     ${CMAKE_SOURCE_DIR}/resources/* ${CMAKE_SOURCE_DIR}/views/*)
list(SORT vek_frontend_inputs)

set(VEK_FRONTEND_OUT ${CMAKE_BINARY_DIR}/frontend/build)
set(VEK_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/vite.stamp)
# The native config loader reads vite.config.js as it is; the default one
# writes a bundled copy of it into node_modules.
add_custom_command(OUTPUT ${VEK_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env VEK_FRONTEND_OUT=${VEK_FRONTEND_OUT}
          ${VEK_NODE} ${CMAKE_SOURCE_DIR}/node_modules/vite/bin/vite.js build --configLoader native
  COMMAND ${CMAKE_COMMAND} -E touch ${VEK_FRONTEND_STAMP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${vek_frontend_inputs}
          ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
          ${CMAKE_SOURCE_DIR}/vite.config.js
  COMMENT "Building the panel's script and stylesheet"
  VERBATIM)
add_custom_target(vek_frontend DEPENDS ${VEK_FRONTEND_STAMP})

# The bundle check of vite.config.js, against real builds of small entries.
add_test(NAME frontend.bundle
         COMMAND ${VEK_NODE} --test ${CMAKE_SOURCE_DIR}/tests/frontend/bundle.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
# Three whole builds of the player: slow when every core is busy, and two
# processors' worth for `ctest -j`.
set_tests_properties(frontend.bundle PROPERTIES TIMEOUT 600 PROCESSORS 2 COST 50)
