# vek_test_costs(target): after gtest_discover_tests(target), gives the
# listed cases their CTest costs (cmake/TestCosts.cmake), in the calling folder.
function(vek_test_costs target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_costs.cmake)
  file(WRITE ${file} "set(vek_cost_tests \${${target}_TESTS})\ninclude(\"${CMAKE_SOURCE_DIR}/cmake/TestCosts.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Package boundaries. Every package compiles against an include view of its
# own instead of the whole of src/: a folder under the build tree,
# include/vek_<name>/, holding a symlink to each header of the package at the
# path it is included by ("httpd/server.h", "modules/stream/module.h"). A
# package's view is a PUBLIC include folder of its library, so linking a
# package PUBLIC (DEPS) makes its headers visible, and so do the packages it
# depends on in turn: visibility is transitive through DEPS, as linking is,
# because a header may include its own dependencies' headers. A test
# executable sees its package, the packages of its TEST_LIBS and the test
# support. Headers are listed with CONFIGURE_DEPENDS, so a new header joins its
# package's view on the next build. The CTest test include_boundaries (see
# cmake/includecheck.cpp) reads the same graph, written to
# include_graph.txt, and names any include of an undeclared package.
#
# vek_package_view(TARGET target PREFIX path DIR folder [DEPS pkg...] [TEST_LIBS lib...])
#
# Gives target its include view: the headers under DIR (and its subfolders that
# are no package of their own) as PREFIX/<path below DIR>. DEPS name packages
# without the vek_ prefix and are linked PUBLIC (INTERFACE for an interface
# library); TEST_LIBS are only recorded here, for the check.
function(vek_package_view)
  cmake_parse_arguments(V "" "TARGET;PREFIX;DIR" "DEPS;TEST_LIBS" ${ARGN})
  get_target_property(type ${V_TARGET} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  set(deps "")
  foreach(d ${V_DEPS})
    list(APPEND deps vek_${d})
  endforeach()
  if(deps)
    target_link_libraries(${V_TARGET} ${scope} ${deps})
  endif()
  set(view ${CMAKE_BINARY_DIR}/include/${V_TARGET})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${V_PREFIX})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${V_DIR} ${V_DIR}/*.h)
  foreach(h ${headers})
    # A header under a subfolder with its own CMakeLists.txt belongs to that
    # package, not to this one.
    get_filename_component(sub ${h} DIRECTORY)
    set(nested FALSE)
    while(sub)
      if(EXISTS ${V_DIR}/${sub}/CMakeLists.txt)
        set(nested TRUE)
        break()
      endif()
      get_filename_component(sub ${sub} DIRECTORY)
    endwhile()
    if(NOT nested)
      get_filename_component(hdir ${view}/${V_PREFIX}/${h} DIRECTORY)
      file(MAKE_DIRECTORY ${hdir})
      file(CREATE_LINK ${V_DIR}/${h} ${view}/${V_PREFIX}/${h} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${V_TARGET} ${scope} ${view})
  # One line per package for the check: target|prefix|folder|list file|deps|test libs,
  # folders relative to the source root.
  file(RELATIVE_PATH dir_rel ${CMAKE_SOURCE_DIR} ${V_DIR})
  file(RELATIVE_PATH list_rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
  string(REPLACE ";" " " deps_text "${deps}")
  string(REPLACE ";" " " test_text "${V_TEST_LIBS}")
  set_property(GLOBAL APPEND PROPERTY VEK_INCLUDE_GRAPH
               "${V_TARGET}|${V_PREFIX}|${dir_rel}|${list_rel}|${deps_text}|${test_text}")
endfunction()

# vek_include_check(): after every package is declared, writes the graph the
# include check reads and adds the check to CTest.
function(vek_include_check)
  get_property(graph GLOBAL PROPERTY VEK_INCLUDE_GRAPH)
  list(SORT graph)
  string(REPLACE ";" "\n" text "${graph}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/include_graph.txt CONTENT "${text}\n" @ONLY)
  add_test(NAME include_boundaries
           COMMAND vek_includecheck ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/include_graph.txt)
  add_test(NAME include_boundaries.fixture
           COMMAND ${CMAKE_COMMAND} -DCHECK=$<TARGET_FILE:vek_includecheck>
                   -DWORK=${CMAKE_BINARY_DIR}/includecheck_fixture
                   -P ${CMAKE_SOURCE_DIR}/cmake/IncludeCheckFixture.cmake)
endfunction()

# vek_package(DEPS dep1 dep2 ... [LIBS extra-link-libs...] [TEST_LIBS libs...])
#
# Declares the package of the calling folder under src/: a static library
# vek_<name> from every .cpp of the folder except *_test.cpp, *_fuzz.cpp and
# *_bench.cpp, and, when tests exist, a test executable vek_<name>_test. The
# name is the folder path below src/ with "/" turned into "_" (src/modules/stream
# gives vek_modules_stream). DEPS name other packages without the prefix: the
# package's code may include their headers and those of their own DEPS, and
# nothing else of src/ (see vek_package_view). The tests may also include the
# packages named in TEST_LIBS (as vek_<name>) and the test support (testing/).
function(vek_package)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${rel})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(NOT src MATCHES "_bench\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(vek_${name} STATIC ${lib_sources})
    target_link_libraries(vek_${name} PUBLIC ${P_LIBS})
  else()
    add_library(vek_${name} INTERFACE)
    target_link_libraries(vek_${name} INTERFACE ${P_LIBS})
  endif()
  vek_package_view(TARGET vek_${name} PREFIX ${rel} DIR ${CMAKE_CURRENT_SOURCE_DIR}
                   DEPS ${P_DEPS} TEST_LIBS ${P_TEST_LIBS} vek_testing)
  if(test_sources)
    add_executable(vek_${name}_test ${test_sources})
    target_link_libraries(vek_${name}_test PRIVATE vek_${name} vek_testing ${P_TEST_LIBS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(vek_${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VEK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    vek_test_costs(vek_${name}_test)
  endif()
  if(VEK_FUZZ)
    foreach(f ${fuzz_sources})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE vek_${name} -fsanitize=fuzzer)
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY VEK_PACKAGES vek_${name})
endfunction()

# vek_embed(TARGET lib NAME symbol DIR folder [COMPRESS] [EXCLUDE subfolder...]
#           [TREE folder prefix] [DEPENDS file-or-target...])
#
# Compiles every file under DIR into the library TARGET as a table of
# path -> bytes, reached in C++ as vekplane::embedded::<symbol>() returning a
# base::EmbeddedFS (see src/base/fs.h). Paths are relative to DIR, "/"-separated.
# EXCLUDE leaves out subfolders of DIR. TREE adds the files under a folder that
# another build step writes, listed when the table is generated (their names
# are not known when CMake runs), each under "prefix/"; DEPENDS names that step.
# COMPRESS adds gzip (and brotli) copies of the text files, for answers with
# a Content-Encoding, and prints their sizes.
function(vek_embed)
  cmake_parse_arguments(E "COMPRESS" "TARGET;NAME;DIR" "EXCLUDE;TREE;DEPENDS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${E_DIR}/*)
  foreach(sub ${E_EXCLUDE})
    list(FILTER files EXCLUDE REGEX "^${E_DIR}/${sub}/")
  endforeach()
  list(SORT files)
  set(tree "")
  if(E_TREE)
    list(GET E_TREE 0 tree_dir)
    list(GET E_TREE 1 tree_prefix)
    set(tree --tree ${tree_dir} ${tree_prefix})
  endif()
  set(compress "")
  if(E_COMPRESS)
    set(compress --compress)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND vek_embedgen ${out} ${E_NAME} ${E_DIR} ${compress} ${files} ${tree}
    DEPENDS vek_embedgen ${files} ${E_DEPENDS}
    COMMENT "Embedding ${E_DIR}")
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
