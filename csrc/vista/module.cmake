vorpix_maybe(vista vorpix.vista ${CMAKE_CURRENT_LIST_DIR}/vista.cpp)
