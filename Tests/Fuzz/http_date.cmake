cvn_fuzzer(http_date SOURCE ${CMAKE_CURRENT_LIST_DIR}/http_date.cpp LIBS CorvenalSystem
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/http_date)
