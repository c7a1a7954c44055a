# Shared build settings and the helpers every module's CMakeLists.txt uses.

set(CVN_WARNINGS -Wall -Wextra)
if(CVN_WERROR)
  list(APPEND CVN_WARNINGS -Werror)
endif()

# Frame pointers everywhere, so the stack-trace walker has chains to follow.
add_compile_options(-fno-omit-frame-pointer)

if(CVN_SANITIZE STREQUAL "address")
  # gcc's maybe-uninitialized analysis gives false positives inside the standard
  # library under ASan (std::function in <regex>); the normal build keeps it.
  add_compile_options(-Wno-maybe-uninitialized)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(CVN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CVN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CVN_SANITIZE must be '', 'address' or 'thread'")
endif()

# In a fuzz build every library is instrumented, so the fuzzer sees inside them.
if(CVN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# cvn_library(NAME DEPS a b ... [PRIVATE_DEPS ...])
# A static library from every .c/.cpp file below the calling folder.
function(cvn_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(pattern IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${CVN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# cvn_tests(NAME LIBS a b ... [LABELS threaded])
# One GoogleTest executable from every .cpp file in the calling folder (not below it).
function(cvn_tests name)
  cmake_parse_arguments(A "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
  target_compile_options(${name} PRIVATE ${CVN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # One label per test (discovered tests take no label list): the executable's
  # name, with "-threaded" added for modules that also run under ThreadSanitizer.
  set(labels ${name})
  if("threaded" IN_LIST A_LABELS)
    set(labels ${name}-threaded)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# cvn_fuzzer(NAME SOURCE file.cpp LIBS ... CORPUS dir)
# A libFuzzer target. Without CVN_FUZZ it links a small driver that replays the
# seed corpus, and ctest replays it on every run.
function(cvn_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(CVN_FUZZ)
    add_executable(${name} ${A_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${A_SOURCE} ${CMAKE_SOURCE_DIR}/Tests/Fuzz/ReplayMain.cpp)
  endif()
  target_compile_options(${name} PRIVATE ${CVN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  add_test(NAME ${name}.replay COMMAND ${name} ${A_CORPUS})
  set_tests_properties(${name}.replay PROPERTIES LABELS "fuzz")
endfunction()

# cvn_benchmark(NAME SOURCES ... LIBS ...)
function(cvn_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${CVN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# cvn_bundle(TARGET tgt [NAME name] [IDENTIFIER id] [VERSION v] [DESTINATION dir] [RESOURCES file...])
# Lays out an application bundle NAME.app in DESTINATION (default: the current
# binary folder) around an executable target: Contents/Info.plist,
# Contents/MacOS/NAME (the target's own output) and Contents/Resources/.
function(cvn_bundle)
  cmake_parse_arguments(A "" "TARGET;NAME;IDENTIFIER;VERSION;DESTINATION" "RESOURCES" ${ARGN})
  if(NOT A_TARGET)
    message(FATAL_ERROR "cvn_bundle needs a TARGET")
  endif()
  if(NOT A_NAME)
    set(A_NAME ${A_TARGET})
  endif()
  if(NOT A_IDENTIFIER)
    string(REGEX REPLACE "[^A-Za-z0-9.-]" "-" id_name "${A_NAME}")
    set(A_IDENTIFIER "com.corvenal.${id_name}")
  endif()
  if(NOT A_VERSION)
    set(A_VERSION "1.0.0.0")
  endif()
  if(NOT A_DESTINATION)
    set(A_DESTINATION ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(contents "${A_DESTINATION}/${A_NAME}.app/Contents")
  set_target_properties(${A_TARGET} PROPERTIES
    OUTPUT_NAME "${A_NAME}"
    RUNTIME_OUTPUT_DIRECTORY "${contents}/MacOS")
  file(MAKE_DIRECTORY "${contents}/Resources")
  file(WRITE "${contents}/Info.plist"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>${A_NAME}</string>
\t<key>CFBundleIdentifier</key>
\t<string>${A_IDENTIFIER}</string>
\t<key>CFBundleName</key>
\t<string>${A_NAME}</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${A_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${A_VERSION}</string>
</dict>
</plist>
")
  foreach(res IN LISTS A_RESOURCES)
    add_custom_command(TARGET ${A_TARGET} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${res}" "${contents}/Resources/"
      VERBATIM)
  endforeach()
endfunction()
