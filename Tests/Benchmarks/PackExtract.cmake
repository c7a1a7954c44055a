# Extraction by kalvo-pack beside unzip over the same tree; run by ./run bench
# as pack_extract_bench, a wrapper around the Python script.
set(pack_bench ${CMAKE_CURRENT_BINARY_DIR}/pack_extract_bench)
file(CONFIGURE OUTPUT ${pack_bench}.in CONTENT
"#!/bin/sh\nexec python3 '${CMAKE_CURRENT_LIST_DIR}/pack_extract_bench.py' \"$<TARGET_FILE:kalvo-pack>\"\n")
file(GENERATE OUTPUT ${pack_bench} INPUT ${pack_bench}.in
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
