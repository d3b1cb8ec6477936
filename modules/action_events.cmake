# What the workers do to the hardware, told as events and counted.
add_library(modules_action_events STATIC ${CMAKE_CURRENT_LIST_DIR}/action_events.cpp)
target_link_libraries(modules_action_events PUBLIC platform_bmc
                      PRIVATE platform_mci platform_metrics platform_istd registry_paths)
