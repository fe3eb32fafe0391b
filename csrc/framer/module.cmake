vorpix_maybe(framer vorpix.framer ${CMAKE_CURRENT_LIST_DIR}/framer.cpp)
