vorpix_maybe(warden vorpix.comfyui.warden ${CMAKE_CURRENT_LIST_DIR}/warden.cpp)
