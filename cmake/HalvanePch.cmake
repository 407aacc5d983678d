# Precompiled headers: the standard library, Asio and, for executables,
# nlohmann/json and GoogleTest cost a few seconds in every translation unit,
# more than the code of many of them. They are compiled once per kind of
# target and reused by every target of that kind:
#   hv_pch_pic   static libraries (position-independent code)
#   hv_pch_test  executables and other code linked with GoogleTest
#   hv_pch_exe   any other executable
# The flags that decide whether GCC accepts a header (-fPIC/-fPIE, -pthread,
# the Asio configuration) are the same across a kind; a target that does not
# see hv_base's Asio configuration gets none (it would read the headers in
# full, -Winvalid-pch says so). Clang refuses a precompiled header made with
# other macros, so under Clang (the fuzz build) only a library of many
# sources gets one, its own. HV_PCH=OFF turns them off; a target opts out
# with the property HV_NO_PCH. Every source of such a target sees these
# headers: a helper of a file's own that shares a name with one of the
# standard library's (quoted) may lose to it through argument-dependent
# lookup.
option(HV_PCH "Precompile the heavy headers" ON)

set(hv_pch_common
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <system_error>
  <thread> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
  <boost/asio/read.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp> <boost/asio/write.hpp>)

function(hv_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    hv_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

if(HV_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  function(hv_pch_apply)
    hv_pch_targets(${PROJECT_SOURCE_DIR} targets)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(no_pch ${t} HV_NO_PCH)
      get_target_property(sources ${t} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      list(LENGTH sources n)
      if(type STREQUAL "STATIC_LIBRARY" AND NOT no_pch AND n GREATER_EQUAL 8)
        target_precompile_headers(${t} PRIVATE ${hv_pch_common})
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL hv_pch_apply)
elseif(HV_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -pthread defines _REENTRANT, which Boost's configuration reads: every
  # target compiles with it, so one precompiled header fits them all.
  add_compile_options(-pthread)
  set(hv_pch_stub ${PROJECT_BINARY_DIR}/hv_pch_stub.cpp)
  file(WRITE ${hv_pch_stub} "")
  foreach(kind pic test exe)
    add_library(hv_pch_${kind} STATIC ${hv_pch_stub})
    # What hv_base gives its users, which the Asio headers read.
    target_compile_definitions(hv_pch_${kind} PRIVATE
      BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_SEPARATE_COMPILATION)
    target_link_libraries(hv_pch_${kind} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
    # nlohmann/json leaves a second of instantiation to every file that sees
    # it: worth it in tests and programs, which nearly all use it, not in the
    # libraries' many small files.
    set(headers ${hv_pch_common})
    if(NOT kind STREQUAL "pic")
      list(APPEND headers <nlohmann/json.hpp>)
    endif()
    if(kind STREQUAL "test" AND TARGET GTest::gtest)
      target_link_libraries(hv_pch_${kind} PRIVATE GTest::gtest)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(hv_pch_${kind} PRIVATE ${headers})
    set_target_properties(hv_pch_${kind} PROPERTIES HV_NO_PCH ON)
  endforeach()
  set_target_properties(hv_pch_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # Whether the target compiles with what hv_base gives its users (the Asio
  # configuration the headers were made with): without it the header would
  # be read in full by files that need little of it.
  function(hv_pch_sees_base target out)
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(seen)
    set(found OFF)
    while(libs)
      list(POP_FRONT libs lib)
      if(lib STREQUAL "hv_base")
        set(found ON)
        break()
      endif()
      if(NOT TARGET ${lib} OR lib IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${lib})
      get_target_property(more ${lib} INTERFACE_LINK_LIBRARIES)
      if(more)
        list(FILTER more EXCLUDE REGEX "^\\$<LINK_ONLY:")
        list(APPEND libs ${more})
      endif()
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
  endfunction()

  # Run once every folder is read: gives each C++ target the header of its kind.
  function(hv_pch_apply)
    hv_pch_targets(${PROJECT_SOURCE_DIR} targets)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(no_pch ${t} HV_NO_PCH)
      get_target_property(sources ${t} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      if(no_pch OR NOT sources)
        continue()
      endif()
      hv_pch_sees_base(${t} sees_base)
      if(NOT sees_base AND NOT t STREQUAL "hv_base")
        continue()
      endif()
      get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(pic)
        set(owner hv_pch_pic)
      elseif(libs MATCHES "GTest::")
        set(owner hv_pch_test)
      else()
        set(owner hv_pch_exe)
      endif()
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${owner})
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL hv_pch_apply)
endif()
