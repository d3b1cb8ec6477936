# The worker frame and sensor selection, and the two workers built on it here.
add_library(
    modules_frame STATIC
    ${CMAKE_CURRENT_LIST_DIR}/worker_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_changes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sensor_list_helper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reading_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reader_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_states.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sensor_faults.cpp
    ${CMAKE_CURRENT_LIST_DIR}/joined_boards.cpp)
target_link_libraries(modules_frame PUBLIC platform_icfg platform_bmc platform_istd Threads::Threads
                      PRIVATE platform_iapp platform_metrics modules_action_events)

add_library(modules_damage_protection STATIC ${CMAKE_CURRENT_LIST_DIR}/damage_protection.cpp
                                             ${CMAKE_CURRENT_LIST_DIR}/protection_guard.cpp)
target_link_libraries(modules_damage_protection PUBLIC modules_frame PRIVATE modules_action_events)

add_library(modules_time_sync STATIC ${CMAKE_CURRENT_LIST_DIR}/time_sync.cpp)
target_link_libraries(modules_time_sync PUBLIC modules_frame PRIVATE platform_iapp
                                                                     modules_action_events)
