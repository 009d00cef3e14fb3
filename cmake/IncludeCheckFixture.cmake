# The include check over a small tree of its own (run by CTest as
# include_boundaries.fixture):
#   cmake -DCHECK=path/to/vek_includecheck -DWORK=scratch-folder -P IncludeCheckFixture.cmake
# Packages: a; b (DEPS a); c (DEPS b, TEST_LIBS vek_d); d; c/sub (a package
# inside c's folder). First a tree where every include is declared, directly,
# through b's own DEPS, beside the file or by a test's TEST_LIBS: it passes.
# Then one bad include per way of getting it wrong: each is named, with its
# line and the DEPS line to change, and the check fails.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/graph.txt
  "vek_a|a|src/a|src/a/CMakeLists.txt||\n"
  "vek_b|b|src/b|src/b/CMakeLists.txt|vek_a|\n"
  "vek_c|c|src/c|src/c/CMakeLists.txt|vek_b|vek_d vek_testing\n"
  "vek_c_sub|c/sub|src/c/sub|src/c/sub/CMakeLists.txt||\n"
  "vek_d|d|src/d|src/d/CMakeLists.txt||\n")
file(WRITE ${WORK}/src/a/a.h "#include <vector>\n")
file(WRITE ${WORK}/src/b/b.h "#include \"a/a.h\"\n")
file(WRITE ${WORK}/src/d/d.h "\n")
file(WRITE ${WORK}/src/c/sub/s.h "\n")
file(WRITE ${WORK}/src/c/c.h "#include \"b/b.h\"\n#include \"c/sub/s.h\"\n")
file(WRITE ${WORK}/src/c/c.cpp "#include \"c/c.h\"\n#include \"a/a.h\"\n#include \"c.h\"\n#include \"gtest/gtest.h\"\n")
file(WRITE ${WORK}/src/c/c_test.cpp "#include \"c/c.h\"\n#include \"d/d.h\"\n")
file(WRITE ${WORK}/src/c/testenv.h "#include \"d/d.h\"\n")

function(run_check expect_rc expect_out)
  execute_process(COMMAND ${CHECK} ${WORK} ${WORK}/graph.txt
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc OR NOT out MATCHES "${expect_out}")
    message(FATAL_ERROR "includecheck exited ${rc} (expected ${expect_rc}), printing:\n${out}${err}\n"
                        "expected output matching:\n${expect_out}")
  endif()
  message(STATUS "exit ${rc}:\n${out}")
endfunction()

# The sub-package's header is declared nowhere, but c's code reaches it only
# as "c/sub/s.h", which c does not declare either.
run_check(1 "^src/c/c.h:2: #include \"c/sub/s.h\" is a header of package c_sub \\(src/c/sub\\), which c does not declare: add c_sub to DEPS in src/c/CMakeLists.txt\n1 include")
file(WRITE ${WORK}/graph.txt
  "vek_a|a|src/a|src/a/CMakeLists.txt||\n"
  "vek_b|b|src/b|src/b/CMakeLists.txt|vek_a|\n"
  "vek_c|c|src/c|src/c/CMakeLists.txt|vek_b vek_c_sub|vek_d vek_testing\n"
  "vek_c_sub|c/sub|src/c/sub|src/c/sub/CMakeLists.txt||\n"
  "vek_d|d|src/d|src/d/CMakeLists.txt||\n")
run_check(0 "include only declared packages")

# Planted: code including a package only its tests declare, an include
# running up from a lower package, a relative include into another package.
file(APPEND ${WORK}/src/c/c.cpp "#include \"d/d.h\"\n")
file(APPEND ${WORK}/src/a/a.h "#include \"b/b.h\"\n")
file(WRITE ${WORK}/src/d/rel.cpp "\n#include \"../c/c.h\"\n")
set(expected
  "^src/a/a.h:2: #include \"b/b.h\" is a header of package b \\(src/b\\), which a does not declare: add b to DEPS in src/a/CMakeLists.txt\n"
  "src/c/c.cpp:5: #include \"d/d.h\" is a header of package d \\(src/d\\), which c does not declare: add d to DEPS in src/c/CMakeLists.txt\n"
  "src/d/rel.cpp:2: #include \"../c/c.h\" is a header of package c \\(src/c\\), which d does not declare: add c to DEPS in src/d/CMakeLists.txt\n"
  "3 include\\(s\\) of undeclared packages\n$")
string(CONCAT expected ${expected})
run_check(1 "${expected}")

# A test including a package neither DEPS nor TEST_LIBS names: both ways out.
file(WRITE ${WORK}/src/b/b_test.cpp "#include \"d/d.h\"\n")
run_check(1 "src/b/b_test.cpp:1: #include \"d/d.h\" is a header of package d \\(src/d\\), which the tests of b do not declare: add d to DEPS in src/b/CMakeLists.txt \\(or vek_d to TEST_LIBS, for its tests only\\)\n")
