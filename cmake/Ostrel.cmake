# Helpers that give every module the same shape: base units are hidden static libraries, each
# deliverable carries its own copy of them and exports only the names its list gives.

set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(OSTREL_EXPORT_CHECK ${CMAKE_SOURCE_DIR}/scripts/check-exports)

# A test aggregate for the ThreadSanitizer tree: it builds only what the `tsan` tests need.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# The program folder as `make run` needs it, without tests or benchmarks: every shared library
# that lands in it joins by itself.
if(NOT TARGET program_folder)
  add_custom_target(program_folder)
endif()

function(ostrel_hide_symbols target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# ostrel_base_unit(<name> SOURCES ... [LIBS ...])
# A base unit: a static library (PIC) with its headers in include/.
function(ostrel_base_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${U_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  ostrel_hide_symbols(${name})
  if(U_LIBS)
    target_link_libraries(${name} PUBLIC ${U_LIBS})
  endif()
endfunction()

# ostrel_shared_library(<target> EXPORTS <file> SOURCES ... [LIBS ...] [OUTPUT_DIR <dir>])
# A deliverable shared library: hidden by default, the base units it links kept private to it
# (--exclude-libs), the exported names fixed by a version script made from the export list, RUNPATH
# $ORIGIN and no SONAME version. A test compares its dynamic symbols with the list.
# Export list lines: a C name per line; "c++: <pattern>" for a demangled C++ name pattern.
function(ostrel_shared_library target)
  cmake_parse_arguments(L "" "EXPORTS;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${L_SOURCES})
  ostrel_hide_symbols(${target})
  if(L_LIBS)
    target_link_libraries(${target} PRIVATE ${L_LIBS})
  endif()
  get_filename_component(list ${L_EXPORTS} ABSOLUTE)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(STRINGS ${list} lines)
  set(c_names "")
  set(cxx_names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    elseif(line MATCHES "^c\\+\\+:[ ]*(.*)$")
      string(APPEND cxx_names "      ${CMAKE_MATCH_1};\n")
    else()
      string(APPEND c_names "    ${line};\n")
    endif()
  endforeach()
  set(body "{\n  global:\n${c_names}")
  if(cxx_names)
    string(APPEND body "    extern \"C++\" {\n${cxx_names}    };\n")
  endif()
  string(APPEND body "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${script} CONTENT "${body}" @ONLY)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script} ${list})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${script} -Wl,--exclude-libs,ALL -Wl,--enable-new-dtags)
  # Under clang's sanitizers the sanitizer symbols stay open (see OSTREL_SANITIZER_RUNTIME_IN_PROGRAM).
  if(NOT OSTREL_SANITIZER_RUNTIME_IN_PROGRAM)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" NO_SONAME OFF)
  if(L_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${L_OUTPUT_DIR})
  endif()
  string(FIND "${L_OUTPUT_DIR}/" "${OSTREL_BIN_DIR}/" in_bin)
  if(NOT L_OUTPUT_DIR OR in_bin EQUAL 0)
    add_dependencies(program_folder ${target})
  endif()
  if(OSTREL_BUILD_TESTS)
    add_test(NAME exports.${target}
      COMMAND ${OSTREL_EXPORT_CHECK} $<TARGET_FILE:${target}> ${list})
    set_tests_properties(exports.${target} PROPERTIES LABELS "exports")
  endif()
endfunction()

# ostrel_program(<target> SOURCES ... [LIBS ...]): a program of the program folder.
function(ostrel_program target)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${P_SOURCES})
  ostrel_hide_symbols(${target})
  if(P_LIBS)
    target_link_libraries(${target} PRIVATE ${P_LIBS})
  endif()
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN")
endfunction()

# ostrel_test_program(<target>): a test program's own sources, built into tests-bin/ with the test
# programs' compile options (see OSTREL_TEST_COMPILE_OPTIONS).
function(ostrel_test_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  if(OSTREL_TEST_COMPILE_OPTIONS)
    target_compile_options(${target} PRIVATE ${OSTREL_TEST_COMPILE_OPTIONS})
  endif()
endfunction()

# ostrel_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s] [NO_MAIN])
# One ctest entry per test program (GoogleTest inside). Tests labelled `tsan` also join the
# ThreadSanitizer aggregate.
function(ostrel_test name)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NO_MAIN;RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  ostrel_test_program(${name})
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock test_support ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main test_support ${T_LIBS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

if(NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()

# ostrel_fuzz(<name> SOURCES ... [LIBS ...] [SECONDS n] [TIMEOUT s])
# A libFuzzer target; exists only in the fuzz tree (preset "fuzz"), where ctest -L fuzz runs each for
# a bounded time from an empty corpus kept in the build tree. An input that runs longer than TIMEOUT
# seconds (default 10) is a finding. SECONDS sizes the run to the target, from how long a minute's run
# from an empty corpus went on finding new features: 10 for the parsers that found all of theirs within
# seconds, 40 for those still finding them at the end of the minute, OSTREL_FUZZ_SECONDS (20) for the rest.
# A longer search is a run of the target by hand (fuzz-bin/<name> -max_total_time=... fuzz-corpus/<name>).
function(ostrel_fuzz name)
  if(NOT OSTREL_SANITIZER STREQUAL "fuzz")
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS ${OSTREL_FUZZ_SECONDS})
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 10)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  add_dependencies(fuzz_targets ${name})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=${F_TIMEOUT} -rss_limit_mb=2048 -print_final_stats=1 ${corpus})
  math(EXPR limit "${F_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT ${limit})
endfunction()

# ostrel_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, release tree only.
function(ostrel_bench name)
  if(NOT OSTREL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
endfunction()
