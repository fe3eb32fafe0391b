vorpix_maybe(pixplan vorpix.pixplan ${CMAKE_CURRENT_LIST_DIR}/pixplan.cpp)
