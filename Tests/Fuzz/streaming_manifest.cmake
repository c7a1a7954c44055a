cvn_fuzzer(streaming_manifest SOURCE ${CMAKE_CURRENT_LIST_DIR}/streaming_manifest.cpp LIBS CorvenalStreaming
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/streaming_manifest)
