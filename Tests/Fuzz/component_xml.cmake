cvn_fuzzer(component_xml SOURCE ${CMAKE_CURRENT_LIST_DIR}/component_xml.cpp LIBS Version
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/component_xml)
