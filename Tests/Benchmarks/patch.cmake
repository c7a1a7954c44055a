# Applying a patch between two large files, ours beside Debian's bspatch in the same run.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
cvn_benchmark(patch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/patch.cpp LIBS CorvenalUtil ZLIB::ZLIB BZip2::BZip2)
target_include_directories(patch_bench PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
