# vek_test_costs(target): after gtest_discover_tests(target), gives the
# listed cases their CTest costs (cmake/TestCosts.cmake), in the calling folder.
function(vek_test_costs target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_costs.cmake)
  file(WRITE ${file} "set(vek_cost_tests \${${target}_TESTS})\ninclude(\"${CMAKE_SOURCE_DIR}/cmake/TestCosts.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# vek_package(DEPS dep1 dep2 ... [LIBS extra-link-libs...])
#
# Declares the package of the calling folder under src/: a static library
# vek_<name> from every .cpp of the folder except *_test.cpp, *_fuzz.cpp and
# *_bench.cpp, and, when tests exist, a test executable vek_<name>_test. The
# name is the folder path below src/ with "/" turned into "_" (src/modules/stream
# gives vek_modules_stream). DEPS name other packages without the prefix.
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
  set(deps "")
  foreach(d ${P_DEPS})
    list(APPEND deps vek_${d})
  endforeach()
  if(lib_sources)
    add_library(vek_${name} STATIC ${lib_sources})
    target_link_libraries(vek_${name} PUBLIC ${deps} ${P_LIBS})
    target_include_directories(vek_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  else()
    add_library(vek_${name} INTERFACE)
    target_link_libraries(vek_${name} INTERFACE ${deps} ${P_LIBS})
    target_include_directories(vek_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
  endif()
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
