# Shared build settings and helpers for every area.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

add_library(hv_warnings INTERFACE)
target_compile_options(hv_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# Adds every immediate subfolder that has its own CMakeLists.txt, so that
# areas can be added without editing their parent.
function(hv_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Each layer sees only what lies below it: a library's include root holds
# links to the top folders its layer may include ("base/...", "engine/...",
# "src/..."), never the repository root, so an include across the layers
# fails to compile.
set(hv_layer_base base)
set(hv_layer_engine base engine)
set(hv_layer_src base engine src)
foreach(layer base engine src)
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(top ${hv_layer_${layer}})
    if(NOT EXISTS ${root}/${top})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${top} ${root}/${top} SYMBOLIC)
    endif()
  endforeach()
endforeach()

# The layer of the folder a library is declared in; tests and benchmarks
# see the whole tree.
function(hv_current_layer out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" top "${rel}")
  set(${out} ${top} PARENT_SCOPE)
endfunction()

# hv_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library of one layer or area; headers are included as
# "base/...", "engine/..." or "src/...", as far as its layer allows.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  hv_current_layer(layer)
  add_library(${name} STATIC ${A_SOURCES})
  if(layer MATCHES "^(base|engine|src)$")
    target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR}/layers/${layer})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE hv_warnings ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# hv_area_library(name [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The library of an area group: every source file below this folder.
function(hv_area_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  hv_library(${name} SOURCES ${sources} ${ARGN})
endfunction()

# Outside services are pointed at a closed loopback port (discard, nothing
# listens there), so no test reaches the network. A test that sets its own
# fake appends its value after these, or sets it in the process, and keeps it.
set(HV_TEST_OUTSIDE_SERVICES
  "HV_INSTALL_COUNT_URL=http://127.0.0.1:9/install"
  "HV_UPDATE_ENDPOINT=http://127.0.0.1:9/update/latest.json"
  "HV_ANNOUNCE_FEED=http://127.0.0.1:9/announce/feed.json"
  "HV_OEMBED_YOUTUBE=http://127.0.0.1:9/oembed/youtube"
  "HV_OEMBED_VIMEO=http://127.0.0.1:9/oembed/vimeo"
  "HV_YTDLP_DOWNLOAD=http://127.0.0.1:9/yt-dlp/"
  "HV_SUBS_BASE=http://127.0.0.1:9/subs/api/v1"
  "HV_CATALOG_CONFIG=http://127.0.0.1:9/catalog.json")
function(hv_test_environment test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${HV_TEST_OUTSIDE_SERVICES})
endfunction()

# hv_gtest(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SERIAL])
# One test binary, registered with CTest as one test.
function(hv_gtest name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main hv_warnings)
  # Tests with windows get an X server each.
  if("gui" IN_LIST A_LABELS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/own_display.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Sanitizer builds (scripts/tsan.sh) run several times slower.
  if(HV_TEST_TIMEOUT_SCALE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${HV_TEST_TIMEOUT_SCALE}")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "HV_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};HV_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  hv_test_environment(${name})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
    # Each has its own X server, home and namespaces and mostly waits, but
    # starting a program (web processes, a player) takes a core or two for a
    # while: scripts/test.sh runs them in a ctest of their own, as many at once
    # as its cores and memory keep sound; a plain `ctest -j N` runs at most
    # N/2 of them at a time.
    if("gui" IN_LIST A_LABELS)
      set_tests_properties(${name} PROPERTIES PROCESSORS 2)
    endif()
  endif()
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# hv_program_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [NO_DISPLAY])
# A test of the whole program: built after it, told where it is, linked with
# what drives its window (X11, XRandR) and the test support library, and
# labelled gui so it gets an X server of its own. With NO_DISPLAY it runs the
# program without any display instead, beside the others.
function(hv_program_test name)
  if(NOT TARGET halvane)
    return()
  endif()
  cmake_parse_arguments(A "NO_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TARGET PkgConfig::HV_PROGRAM_TEST_X11)
    pkg_check_modules(HV_PROGRAM_TEST_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xrandr glib-2.0)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 240)
  endif()
  set(kind gui)
  if(A_NO_DISPLAY)
    set(kind program)
  endif()
  hv_gtest(${name} SOURCES ${A_SOURCES}
    LIBS ${A_LIBS} hv_test_support PkgConfig::HV_PROGRAM_TEST_X11 nlohmann_json::nlohmann_json
    TIMEOUT ${A_TIMEOUT} LABELS ${kind} ${A_LABELS})
  if(A_NO_DISPLAY)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION "DISPLAY=unset:" "WAYLAND_DISPLAY=unset:")
  endif()
  target_compile_definitions(${name} PRIVATE HV_HALVANE_EXE="$<TARGET_FILE:halvane>")
  add_dependencies(${name} halvane)
endfunction()

# hv_fuzz(name SOURCES ... LIBS ... [CORPUS dir])
# A fuzz target: its sources define LLVMFuzzerTestOneInput. In the normal
# build it is linked with a driver that replays the corpus and a bounded
# number of mutated inputs, as a CTest test. With HV_FUZZ=ON (clang) it is a
# libFuzzer binary instead; scripts/fuzz.sh runs those.
option(HV_FUZZ "Build fuzz targets with libFuzzer and sanitizers (clang)" OFF)
if(HV_FUZZ)
  # clang 14 cannot emit the function-type check inside coroutines built for coverage.
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
function(hv_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} hv_warnings)
  set_property(GLOBAL APPEND PROPERTY HV_FUZZ_TARGETS ${name})
  if(HV_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz.sh seeds each target from the corpus named here.
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${A_CORPUS}")
  else()
    target_link_libraries(${name} PRIVATE hv_fuzz_driver)
    set(corpus_args)
    if(A_CORPUS)
      set(corpus_args ${A_CORPUS})
    endif()
    add_test(NAME ${name} COMMAND ${name} --runs=20000 --max-len=4096 ${corpus_args})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
    hv_test_environment(${name})
  endif()
endfunction()

# The release keys given when configuring, compiled into the one source that
# holds them (src/release_keys); the tests of the options compile that source
# again through these with keys of their own.
function(hv_update_key_source source key)
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS HV_UPDATE_KEY="${key}")
endfunction()
function(hv_announce_keys_source source keys)
  string(REPLACE ";" "," joined "${keys}")
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS HV_ANNOUNCE_BUILD_KEYS="${joined}")
endfunction()
