vorpix_maybe(aspector vorpix.aspector ${CMAKE_CURRENT_LIST_DIR}/aspector.cpp)
