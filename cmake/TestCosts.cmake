# Read by CTest (not by CMake) after a test executable's cases are listed:
# `vek_cost_tests` names them. What one case costs decides how many run at
# once: a case with PROCESSORS 2 takes two of `ctest -j N`'s N slots, so a
# small machine never starts all the heavy ones together. COST orders the
# start: the long ones first, so that they do not end the run alone.
foreach(vek_test IN LISTS vek_cost_tests)
  if(vek_test MATCHES "^FfmpegRunTest\\.")
    # Real encodes: ffmpeg takes every core it is given.
    set_tests_properties("${vek_test}" PROPERTIES PROCESSORS 2 COST 20)
  elseif(vek_test MATCHES "/BurstTest\\.")
    # A server, sixteen clients and a restart.
    set_tests_properties("${vek_test}" PROPERTIES PROCESSORS 2 COST 60)
  endif()
endforeach()
