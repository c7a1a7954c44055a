cvn_fuzzer(KalvoDecompress
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/KalvoDecompress.cpp
  LIBS CorvenalKalvo
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/KalvoDecompress)
