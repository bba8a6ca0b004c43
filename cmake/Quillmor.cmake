# Build helpers shared by every folder of the suite.

# Warnings and sanitizers: every target of the suite links this.
add_library(quillmor_options INTERFACE)
target_compile_options(quillmor_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(QUILLMOR_WARNINGS_AS_ERRORS)
  target_compile_options(quillmor_options INTERFACE -Werror)
endif()
if(QUILLMOR_SANITIZE)
  target_compile_options(quillmor_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    # GCC 12's may-be-uninitialized analysis misreads the instrumented code of
    # the standard library (std::regex, std::function) and would fail a build
    # with warnings as errors; the ci build keeps the warning.
    -Wno-maybe-uninitialized)
  target_link_options(quillmor_options INTERFACE -fsanitize=address,undefined)
endif()

# QUILLMOR_SAMPLE_DIR, the folder of sample inputs, is a cache entry of the
# top CMakeLists.txt (a build may read another build's samples).

# quillmor_install_man_page(<name>)
#
# Installs the manual page docs/man/<name>.1 (roff, section 1), compressed as
# Debian wants it; every installed program has one.
function(quillmor_install_man_page name)
  set(page "${PROJECT_SOURCE_DIR}/docs/man/${name}.1")
  if(NOT EXISTS "${page}")
    message(FATAL_ERROR "the program ${name} has no manual page: write docs/man/${name}.1 "
      "(start from a neighbour, e.g. docs/man/car_count.1)")
  endif()
  set(packed "${PROJECT_BINARY_DIR}/man/${name}.1.gz")
  add_custom_command(OUTPUT "${packed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND gzip -9 -n -c "${page}" > "${packed}"
    DEPENDS "${page}"
    COMMENT "Compressing the manual page of ${name}")
  add_custom_target(${name}_man_page ALL DEPENDS "${packed}")
  install(FILES "${packed}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# quillmor_add_program(NAME <name> SOURCES <files...> [LIBS <targets...>]
#                      [DEFINITIONS <defs...>] [USES_DATA_DIR])
#
# Adds an installed program with its manual page (docs/man/<name>.1). With USES_DATA_DIR the program is compiled with
# QUILLMOR_DATA_DIR set to the configured data folder, and, when tests are
# built, a second copy named <name>_sampled is compiled against the build's
# sample-data folder, so the tests never depend on an installation.
function(quillmor_add_program)
  cmake_parse_arguments(ARG "USES_DATA_DIR" "NAME" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  set(variants ${ARG_NAME})
  if(ARG_USES_DATA_DIR AND BUILD_TESTING)
    list(APPEND variants ${ARG_NAME}_sampled)
  endif()
  foreach(target IN LISTS variants)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE quillmor_options ${ARG_LIBS} ${OpenCV_LIBS})
    target_include_directories(${target} PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
    if(ARG_USES_DATA_DIR)
      if(target STREQUAL ARG_NAME)
        set(dir "${QUILLMOR_DATA_DIR}")
      else()
        set(dir "${QUILLMOR_SAMPLE_DIR}")
        add_dependencies(${target} sample_data)
      endif()
      target_compile_definitions(${target} PRIVATE QUILLMOR_DATA_DIR="${dir}")
    endif()
  endforeach()
  install(TARGETS ${ARG_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  quillmor_install_man_page(${ARG_NAME})
endfunction()

# quillmor_add_script(NAME <name> SOURCE <file>)
#
# Installs a script of the suite as the program <name>, with its manual page
# (docs/man/<name>.1).
function(quillmor_add_script)
  cmake_parse_arguments(ARG "" "NAME;SOURCE" "" ${ARGN})
  install(PROGRAMS ${ARG_SOURCE} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${ARG_NAME})
  quillmor_install_man_page(${ARG_NAME})
endfunction()

# quillmor_add_benchmark(NAME <name> SOURCES <files...> [LIBS <targets...>])
#
# A Google Benchmark program (built with -DBUILD_BENCHMARKS=ON). It reads the
# sample inputs through QUILLMOR_SAMPLE_DIR, and CTest runs it once briefly
# (label "bench"), so that a benchmark that no longer builds or whose sanity
# check fails is noticed; its figures come from running it by hand.
function(quillmor_add_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE quillmor_options ${ARG_LIBS} ${OpenCV_LIBS}
    benchmark::benchmark)
  target_include_directories(${ARG_NAME} PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(${ARG_NAME} PRIVATE QUILLMOR_SAMPLE_DIR="${QUILLMOR_SAMPLE_DIR}")
  add_dependencies(${ARG_NAME} sample_data)
  if(BUILD_TESTING)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --benchmark_min_time=0.001)
    # A failed sanity check is reported, not returned as the exit status.
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS bench TIMEOUT 300
      FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  endif()
endfunction()

# quillmor_add_library(NAME <name> SOURCES <files...> [LIBS <targets...>])
#
# A static library of a folder's picture work, for its programs and tests;
# the folder is on the include path of everything that links it, and so are
# the folders of the LIBS it builds on.
function(quillmor_add_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_LIBS} ${OpenCV_LIBS} PRIVATE quillmor_options)
endfunction()

# quillmor_embed_text(<var> FILE <file> NAME <kName> NAMESPACE <namespace>)
#
# The one way a web page, style sheet or script is built into a program:
# the file, kept as what it is in the source tree, becomes the C++ string
# <namespace>::<kName> (declare it `extern const char* const`), remade when
# the file changes. Sets <var> to the generated source, to add to a target.
set(QUILLMOR_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake")
function(quillmor_embed_text var)
  cmake_parse_arguments(ARG "" "FILE;NAME;NAMESPACE" "" ${ARGN})
  get_filename_component(in "${ARG_FILE}" ABSOLUTE)
  get_filename_component(base "${ARG_FILE}" NAME)
  string(MAKE_C_IDENTIFIER "${base}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${id}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNAME=${ARG_NAME} -DNAMESPACE=${ARG_NAMESPACE}
      -P "${QUILLMOR_EMBED_SCRIPT}"
    DEPENDS "${in}" "${QUILLMOR_EMBED_SCRIPT}"
    COMMENT "Building ${base} into the program")
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# quillmor_add_unit_test(NAME <name> SOURCES <files...> [LIBS <targets...>])
#
# A GoogleTest program of picture work; each case becomes a CTest entry
# labelled "unit".
function(quillmor_add_unit_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE quillmor_options ${ARG_LIBS} ${OpenCV_LIBS}
    GTest::gtest GTest::gtest_main)
  target_include_directories(${ARG_NAME} PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(${ARG_NAME} PRIVATE QUILLMOR_SAMPLE_DIR="${QUILLMOR_SAMPLE_DIR}")
  add_dependencies(${ARG_NAME} sample_data)
  # Sanitized code runs several times slower: the whole-scene counts get the
  # time they need there.
  set(timeout 120)
  set(environment "")
  if(QUILLMOR_SANITIZE)
    set(timeout 600)
    set(environment ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/harness/lsan.supp:print_suppressions=0")
  endif()
  gtest_discover_tests(${ARG_NAME} PROPERTIES LABELS unit TIMEOUT ${timeout} ${environment}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quillmor_add_window_test(NAME <name> SOURCES <files...> PROGRAMS <targets...>
#                          [LIBS <targets...>])
#
# A GoogleTest program that runs real executables in windows on its own
# virtual display (see testing/harness). Each program named in PROGRAMS is
# reachable from the test as the macro <TARGET>_PATH (upper case), e.g.
# CAR_COUNT_PATH. Each case becomes a CTest entry labelled "gui".
function(quillmor_add_window_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;PROGRAMS;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE quillmor_options window_harness ${ARG_LIBS}
    ${OpenCV_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${ARG_NAME} PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(${ARG_NAME} PRIVATE QUILLMOR_SAMPLE_DIR="${QUILLMOR_SAMPLE_DIR}")
  foreach(program IN LISTS ARG_PROGRAMS)
    string(TOUPPER "${program}" macro)
    target_compile_definitions(${ARG_NAME} PRIVATE ${macro}_PATH="$<TARGET_FILE:${program}>")
    add_dependencies(${ARG_NAME} ${program})
  endforeach()
  add_dependencies(${ARG_NAME} sample_data)
  set(environment "")
  if(QUILLMOR_SANITIZE)
    # Leak checking stays on, for the test and (through its environment) for
    # every program it starts; what Qt, X, D-Bus, fontconfig and the camera
    # probes keep until the end of a process is suppressed, so that a leak
    # report in a program's standard error is one of ours.
    set(environment ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/harness/lsan.supp:print_suppressions=0")
  endif()
  gtest_discover_tests(${ARG_NAME} PROPERTIES LABELS gui TIMEOUT 180 ${environment}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Lets `target` build the tiny neural network models of its tests at run
# time: the Python that has Debian's python3-onnx, and the script.
function(quillmor_uses_test_models target)
  target_compile_definitions(${target} PRIVATE
    PYTHON3_PATH="/usr/bin/python3"
    MAKE_TEST_MODELS="${PROJECT_SOURCE_DIR}/testing/support/make_test_models.py")
endfunction()
