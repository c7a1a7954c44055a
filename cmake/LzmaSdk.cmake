# The LZMA SDK's C encoder and whole-buffer decoder, from Debian's lzma-dev,
# built as a small static library of ours. Consumers include <lzma/LzmaEnc.h>
# and <lzma/LzmaDec.h>; the SDK's own folder stays private because its file
# names (Types.h, version.h, ...) would shadow other headers.
find_path(LZMA_SDK_DIR LzmaEnc.c PATHS /usr/include/lzma NO_DEFAULT_PATH REQUIRED)

add_library(LzmaSdk STATIC
  ${LZMA_SDK_DIR}/LzmaEnc.c
  ${LZMA_SDK_DIR}/LzmaDec.c
  ${LZMA_SDK_DIR}/LzFind.c)
# Not our code: no -Werror and no warnings of ours.
target_compile_options(LzmaSdk PRIVATE -w)
# Single-threaded match finder (the SDK's threaded one is not shipped).
target_compile_definitions(LzmaSdk PRIVATE _7ZIP_ST)
target_include_directories(LzmaSdk SYSTEM PRIVATE ${LZMA_SDK_DIR})
